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
//   the drop      a round that lost more than a sixteenth of what a round
//                 trip delivers (and six segments) ends the growth: a path
//                 that drops beyond a flight (a policer, a full queue) drops
//                 whatever the sender's overshoot put in, a fifth of the
//                 flight or more, while a path that loses a segment here
//                 and there at random loses as many at any flight, and a
//                 window held back for those would only hold a sender that
//                 does not back off for them (a model-based one) below the
//                 path. The bound
//                 steps back to what was arriving, the data that arrived in
//                 the last round trip before it (this round's so far and
//                 the rest of the last one's, taken as spread evenly over
//                 it): what got through when the path began to drop. Not
//                 the whole last round, which in slow start carried half
//                 the flight, nor this one's rate alone, which is the
//                 sender's burst;
//   probing       after that, a round whose arrivals kept up raises the
//                 bound by one segment, as congestion avoidance would, and
//                 any loss steps it back again: the flight stays where the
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

    /// An arrival at `now` came `missing` bytes past the highest sequence
    /// number that had arrived: those are lost, or late.
    void on_gap(std::uint32_t missing, Clock::time_point now) {
        on_period(now);
        round_missing_ += missing;
        if (hole_this_round_) return;
        if (!min_rtt_ || !started_) {
            hole_this_round_ = probing_ = true;
            return;
        }
        const double arrived = arrived_in_last_round_trip(now);
        const double drop =
            std::max(arrived / kDropShare, double(kDropSegments) * settings_.segment);
        if (!probing_ && static_cast<double>(round_missing_) < drop) return;
        hole_this_round_ = probing_ = true;
        bound_ = clamp(arrived);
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
        round_missing_ = 0;
        hole_this_round_ = false;
    }

    /// The most the peer may have in flight now; none until a round has
    /// shown what the path delivers.
    std::optional<std::uint32_t> bound() const { return bound_; }
    /// Whether a drop has ended the growth.
    bool probing() const { return probing_; }
    std::optional<Clock::duration> min_rtt() const { return min_rtt_; }

  private:
    /// The share of the bound a round must deliver to show that the bound,
    /// not the path, held the sender.
    static constexpr double kKeepUp = 0.75;
    /// A round that lost more than one part in this many of a round trip's
    /// delivery, and at least this many segments, met a drop, not a random
    /// loss or two (six of a small flight at a percent's loss are rare).
    static constexpr double kDropShare = 16;
    static constexpr std::uint32_t kDropSegments = 6;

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
    /// Bytes this round's gaps left out.
    std::uint64_t round_missing_ = 0;
    /// This round stepped the bound back.
    bool hole_this_round_ = false;
    bool probing_ = false;
    /// The last round's bytes, over a round's length.
    double last_round_bytes_ = 0;
    std::optional<std::uint32_t> bound_;
};

}  // namespace tcpip::tcp
