#pragma once

// Fast retransmit and fast recovery without selective acknowledgements
// (RFC 5681, RFC 6582): the duplicate acknowledgements counted, when
// recovery begins and ends, what each acknowledgement lets out meanwhile
// (Proportional Rate Reduction, RFC 6937), and when the first hole's
// retransmission is due again. The connection acts on the answers: it
// retransmits, tells the congestion controller and sets its timers.
//
//   limited transmit  each of the first two duplicates lets one new segment
//                     out beyond the window (RFC 3042);
//   fast retransmit   the third starts recovery, unless it acknowledges
//                     data sent before the last timeout (RFC 6582 3.2);
//   partial ack       moves snd.una short of what was sent when recovery
//                     began: the next hole is retransmitted at once, and the
//                     retransmission timer restarts while the recovery is
//                     younger than one timeout ("slow but steady"), not
//                     after ("impatient"): without selective
//                     acknowledgements each hole costs a round trip, so a
//                     few are repaired one by one, and a window that lost
//                     hundreds is sent again from its first hole when the
//                     timer fires instead of taking hundreds of round trips;
//   full ack          reaches it: recovery ends; but if the segment at
//                     the new snd.una left well before the repair that
//                     this acknowledgement answers, it would have arrived
//                     first and been covered too: it was lost as well, and
//                     recovery begins again for it at once (the reasoning
//                     of RFC 8985's time-based detection, on cumulative
//                     acknowledgements alone). A sender whose flight the
//                     segments held past it fill sends nothing that could
//                     set off duplicates, and would wait for the timer;
//   repair overdue    duplicates still coming a timeout estimate after a
//                     repair went out were set off by segments sent after it:
//                     the repair was lost too, and goes again;
//   repair timer      nor need any come: a repair fills the hole at snd.una,
//                     which the peer acknowledges at once (RFC 5681 4.2), so
//                     one unanswered a timeout estimate on was lost, and goes
//                     again then (and once more at twice that), without the
//                     retransmission timer's floor and its collapse of the
//                     window: on a short lossy path a lost repair is common,
//                     and the flight it leaves is often too small to set off
//                     duplicates.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tcp/proportional_rate_reduction.hpp"
#include "tcp/seq.hpp"

namespace tcpip::tcp {

class LossRecovery {
  public:
    using Clock = std::chrono::steady_clock;

    /// Sequence numbers start at `first`: nothing before it was sent before
    /// a timeout.
    void reset(std::uint32_t first) { recover_ = first; }

    bool active() const { return active_; }
    /// One past the highest sequence number sent when recovery or the last
    /// timeout began (RFC 6582 "recover").
    std::uint32_t recover() const { return recover_; }
    /// Limited transmit's room beyond the congestion window.
    std::uint32_t limited_transmit(std::uint32_t mss) const {
        return active_ ? 0 : std::min<std::uint32_t>(duplicates_, 2) * mss;
    }
    /// What recovery may send now.
    std::uint32_t quota() const { return prr_.quota(); }
    void on_sent(std::uint32_t bytes) {
        if (active_) prr_.on_sent(bytes);
    }

    enum class Duplicate {
        counted,  ///< nothing to retransmit
        begins,   ///< the third: recovery begins, the first hole goes again
    };

    /// A duplicate acknowledgement of `ack` at `now`, with `flight`
    /// outstanding; a recovery that begins aims at `ssthresh` (asked only
    /// then).
    template <typename Ssthresh>
    Duplicate on_duplicate(std::uint32_t ack, std::uint32_t flight, std::uint32_t snd_max,
                           std::uint32_t mss, Clock::time_point now, Ssthresh&& ssthresh) {
        ++duplicates_;
        if (duplicates_ == kThreshold && !active_ && seq_ge(ack, recover_)) {
            begin(flight, snd_max, now, ssthresh(), kThreshold);
            return Duplicate::begins;
        }
        if (duplicates_ > kThreshold && active_) prr_.on_duplicate(flight, mss);
        return Duplicate::counted;
    }

    /// Recovery begins at once for a hole at snd.una that no duplicates
    /// reported, with `flight` outstanding and `snd_max` sent, aiming at
    /// `ssthresh`; later duplicates drive it as after a third.
    void begin_at_una(std::uint32_t flight, std::uint32_t snd_max, Clock::time_point now,
                      std::uint32_t ssthresh) {
        duplicates_ = kThreshold;
        begin(flight, snd_max, now, ssthresh, 0);
    }

    enum class Ack {
        outside,  ///< no recovery: the window grows
        partial,  ///< another hole: retransmitted at once
        full,     ///< recovery ends
    };

    /// An acknowledgement of new data reaching `ack`, `acked` bytes, with
    /// `flight` outstanding after it.
    Ack on_new_data(std::uint32_t ack, std::uint32_t acked, std::uint32_t flight,
                    std::uint32_t mss) {
        if (!active_) {
            duplicates_ = 0;
            return Ack::outside;
        }
        if (seq_ge(ack, recover_)) {
            active_ = false;
            duplicates_ = 0;
            return Ack::full;
        }
        prr_.on_partial(acked, flight, mss);
        return Ack::partial;
    }

    /// Whether an acknowledgement of new data at `now` restarts the
    /// retransmission timer of `rto`: outside recovery always, within it
    /// while the recovery is younger than that.
    bool restarts_timer(Clock::time_point now, Clock::duration rto) const {
        return !active_ || now - started_at_ < rto;
    }

    /// The first unacknowledged segment was just sent again at `now`.
    void repaired(Clock::time_point now) {
        repaired_at_ = first_repaired_at_ = now;
        timed_repairs_ = 0;
    }
    /// When the last repair, still unanswered, goes again: a timeout
    /// `estimate` after it, doubled each time it went again so; none once
    /// it went again twice, or outside recovery.
    std::optional<Clock::time_point> repair_due(Clock::duration estimate) const {
        if (!active_ || timed_repairs_ >= kMaxTimedRepairs) return std::nullopt;
        return repaired_at_ + estimate * (1 << timed_repairs_);
    }
    /// The repair went again at `now` because its answer was overdue.
    void repaired_again(Clock::time_point now) {
        repaired_at_ = now;
        ++timed_repairs_;
    }
    /// After a full acknowledgement at `now`: whether the segment at
    /// snd.una, first sent at `sent_at`, was lost too, on a path whose
    /// shortest round trip is `min_rtt`. The acknowledgement answers the last
    /// repair if it came about a round trip after it (an earlier one answers
    /// an original that came late); data sent more than a reordering window
    /// before that repair reached the peer before it, and would be covered.
    bool lost_at_una(std::optional<Clock::time_point> sent_at, Clock::time_point now,
                     Clock::duration min_rtt) const {
        if (!sent_at) return false;
        // Timed from the hole's first repair: one that went again on its
        // timer may have been needless, and what left before it need not
        // have arrived first.
        const Clock::duration reordering = min_rtt / 4;
        return *sent_at + reordering < first_repaired_at_ &&
               now - first_repaired_at_ + reordering >= min_rtt;
    }
    /// Whether the last repair had a timeout `estimate` to be answered, and
    /// duplicates still come: it was lost too.
    bool repair_overdue(Clock::time_point now, Clock::duration estimate) const {
        return active_ && duplicates_ > kThreshold && now - repaired_at_ > estimate;
    }

    /// A retransmission timeout with `snd_max` sent: any recovery is over,
    /// and duplicates of what was sent before now start none.
    void on_timeout(std::uint32_t snd_max) {
        active_ = false;
        duplicates_ = 0;
        recover_ = snd_max;
    }

    /// The timeout proved spurious: duplicates of what was in flight before
    /// it are news again.
    void undo_timeout(std::uint32_t recover) { recover_ = recover; }

    /// The fast retransmission proved spurious: the recovery it began is
    /// over, and a hole in what is in flight may begin one again.
    void undo_fast_recovery(std::uint32_t recover) {
        active_ = false;
        duplicates_ = 0;
        recover_ = recover;
    }

  private:
    /// Duplicates that tell a segment lost (RFC 5681 3.2).
    static constexpr std::uint32_t kThreshold = 3;
    /// How often one repair goes again on its own timer before the
    /// retransmission timer is left to it.
    static constexpr int kMaxTimedRepairs = 2;

    void begin(std::uint32_t flight, std::uint32_t snd_max, Clock::time_point now,
               std::uint32_t ssthresh, std::uint32_t duplicates) {
        active_ = true;
        started_at_ = now;
        recover_ = snd_max;
        prr_.start(ssthresh, flight, duplicates);
    }

    bool active_ = false;
    std::uint32_t duplicates_ = 0;
    Clock::time_point started_at_{};
    std::uint32_t recover_ = 0;
    ProportionalRateReduction prr_;
    /// The last repair, and the first of the hole it repairs.
    Clock::time_point repaired_at_{};
    Clock::time_point first_repaired_at_{};
    int timed_repairs_ = 0;
};

}  // namespace tcpip::tcp
