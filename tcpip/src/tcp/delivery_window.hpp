#pragma once

// How much a receiver lets its peer have in flight, judged by what the path
// delivers. A sender that grows its window until the path drops (as a
// loss-based one does) overshoots by a whole window in slow start; without
// selective acknowledgements it then repairs one hole a round trip, and a
// path that drops hundreds of segments at once (a policer, a short queue)
// costs it hundreds of round trips. The receiver sees the path's delivery
// directly and offers no more than it carries:
//
//   round         the shortest round trip the timestamp echoes show, and no
//                 less than a least period (a scheduling delay delivers a
//                 burst far faster than the path does);
//   growing       the bound starts at twice what the first round delivered
//                 and doubles (or, from a chosen size on, grows by a chosen
//                 factor below two) at the end of every round whose arrivals
//                 kept up with it (three quarters of it or more arrived):
//                 the window, not the path, is what holds the sender back;
//   the hole      the first out-of-order arrival of a round ends the growth:
//                 the bound steps back to what was arriving, the data that
//                 arrived in the last round trip before it (this round's so
//                 far and the rest of the last one's, taken as spread
//                 evenly over it): what got through when the path began to
//                 drop. Not the whole last round, which in slow start
//                 carried half the flight, nor this one's rate alone, which
//                 is the sender's burst;
//   probing       after a hole, a round whose arrivals kept up raises the
//                 bound by one segment, as congestion avoidance would, and
//                 a hole steps it back again: the flight stays where the
//                 drops begin, with at most a segment or two lost each time
//                 it finds the edge again.
//
// The bound never falls below a floor (the initial window), so that a slow
// or random-loss path, whose flight is small anyway, is left alone. The
// caller keeps what it has already offered: the bound limits new offers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tcpip::tcp {

class DeliveryWindow {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        /// The least bound, in bytes.
        std::uint32_t floor = 64 * 1024;
        /// What probing adds per round, in bytes (a segment).
        std::uint32_t segment = 1400;
        /// The least length of a round.
        Clock::duration least_round = std::chrono::milliseconds(20);
        /// What a round that kept up multiplies the bound by before the
        /// first hole (at most 2: the sender's slow start). Less lets a
        /// sender held by the window overshoot a path that drops without
        /// delay by less: by about (growth - 1) of its flight.
        double growth = 2.0;
        /// Up to this bound (bytes) a round that kept up doubles it, and no
        /// further than it, whatever `growth` is: the ramp to a large pipe
        /// stays as quick as the sender's slow start for most of its way,
        /// and a small flight's overshoot is small in segments.
        std::uint32_t doubling_up_to = 0;
    };

    DeliveryWindow() = default;
    explicit DeliveryWindow(Settings settings) : settings_(settings) {}

    /// A round trip the peer's timestamp echo showed.
    void on_round_trip(Clock::duration sample) {
        if (sample <= Clock::duration::zero()) return;
        min_rtt_ = std::min(sample, min_rtt_.value_or(sample));
    }

    /// `bytes` of data arrived at `now`, in order or not; a round that is
    /// over is judged first.
    void on_arrival(std::uint32_t bytes, Clock::time_point now) {
        on_period(now);
        if (!started_) {
            started_ = true;
            round_start_ = now;
        }
        round_bytes_ += bytes;
    }

    /// An arrival at `now` opened a hole (it came out of order).
    void on_hole(Clock::time_point now) {
        on_period(now);
        if (hole_this_round_) return;
        hole_this_round_ = true;
        probing_ = true;
        if (!min_rtt_ || !started_) return;
        bound_ = clamp(arrived_in_last_round_trip(now));
    }

    /// The caller's clock at `now`: ends a round that is over. Arrivals and
    /// holes call it; a caller without either may call it on a timer.
    void on_period(Clock::time_point now) {
        if (!started_ || !min_rtt_) return;
        const Clock::duration elapsed = now - round_start_;
        if (elapsed < round()) return;
        const double per_round_trip = per_round_trip_over(round_bytes_, elapsed);
        using Seconds = std::chrono::duration<double>;
        last_round_bytes_ =
            static_cast<double>(round_bytes_) * (Seconds(round()) / Seconds(elapsed));
        if (!bound_) {
            bound_ = clamp(2 * per_round_trip);
        } else if (!hole_this_round_ && per_round_trip >= kKeepUp * *bound_) {
            bound_ = probing_ ? clamp(double(*bound_) + settings_.segment) : clamp(grown());
        }
        round_start_ = now;
        round_bytes_ = 0;
        hole_this_round_ = false;
    }

    /// The most the peer may have in flight now; none until a round has
    /// shown what the path delivers.
    std::optional<std::uint32_t> bound() const { return bound_; }
    /// Whether a hole has ended the growth.
    bool probing() const { return probing_; }
    std::optional<Clock::duration> min_rtt() const { return min_rtt_; }

  private:
    /// The share of the bound a round must deliver to show that the bound,
    /// not the path, held the sender.
    static constexpr double kKeepUp = 0.75;

    /// The bound after a round that kept up, before any hole.
    double grown() const {
        const double bound = *bound_;
        const double limit = settings_.doubling_up_to;
        if (2 * bound <= limit) return 2 * bound;
        return std::max(limit, settings_.growth * bound);
    }

    Clock::duration round() const {
        return std::max(min_rtt_.value_or(Clock::duration::zero()), settings_.least_round);
    }

    double per_round_trip_over(std::uint64_t bytes, Clock::duration elapsed) const {
        using Seconds = std::chrono::duration<double>;
        return static_cast<double>(bytes) * Seconds(*min_rtt_).count() / Seconds(elapsed).count();
    }

    /// One round trip's worth of what arrived in the round before `now`:
    /// this round's bytes so far and the part of the last round's that falls
    /// within it.
    double arrived_in_last_round_trip(Clock::time_point now) const {
        using Seconds = std::chrono::duration<double>;
        const double into = std::min(Seconds(now - round_start_) / Seconds(round()), 1.0);
        const double arrived = static_cast<double>(round_bytes_) + last_round_bytes_ * (1 - into);
        return arrived * (Seconds(*min_rtt_) / Seconds(round()));
    }

    std::uint32_t clamp(double bytes) const {
        const double limit = std::numeric_limits<std::uint32_t>::max() / 2;
        return static_cast<std::uint32_t>(
            std::clamp(bytes, static_cast<double>(settings_.floor), limit));
    }

    Settings settings_{};
    std::optional<Clock::duration> min_rtt_;
    /// When the round under way began (none before the first arrival).
    Clock::time_point round_start_{};
    bool started_ = false;
    std::uint64_t round_bytes_ = 0;
    bool hole_this_round_ = false;
    bool probing_ = false;
    /// The last round's bytes, over a round's length.
    double last_round_bytes_ = 0;
    std::optional<std::uint32_t> bound_;
};

}  // namespace tcpip::tcp
