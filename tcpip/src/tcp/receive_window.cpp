#include "tcp/receive_window.hpp"

#include <algorithm>
#include <limits>

#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

void ReceiveWindow::take_echo_round_trip(std::optional<std::uint32_t> echo_age_ms) {
    // The peer echoes the timestamp of the last acknowledgement it had, and
    // a sender the window or its own window holds back sends as soon as an
    // acknowledgement comes: the quickest echo of a period took one round
    // trip, with whatever queue stood on the way of the data.
    if (!echo_age_ms || *echo_age_ms >= 60'000) return;
    const std::uint32_t ms = *echo_age_ms;
    period_echo_round_trip_ = std::min(ms, period_echo_round_trip_.value_or(ms));
}

std::optional<std::size_t> ReceiveWindow::measure_receive_rate(
    Clock::time_point now, const RttEstimator& rtt, std::optional<std::uint32_t> held_past,
    const Buffer& buffer) {
    const Clock::duration round_trip =
        rtt.has_sample() ? std::max<Clock::duration>(rtt.srtt(), std::chrono::milliseconds(1))
                         : Clock::duration(std::chrono::milliseconds(10));
    // The rate is taken over a round trip, and over no less than a period
    // far longer than a scheduling delay. Whatever queued while the receiving
    // thread was not running arrives in one go, far faster than the peer
    // sends; over a single short round trip such a burst looks like a fast
    // path, and a window grown for it only lets the sender overrun the queues
    // on the way.
    const Clock::duration period = std::max<Clock::duration>(round_trip, kMinReceiveRatePeriod);
    const Clock::duration elapsed = now - period_start_;
    if (elapsed < period) return std::nullopt;
    const double arrived =
        static_cast<double>(arrived_bytes_) / std::chrono::duration<double>(elapsed).count();
    arrivals_rising_ = arrived >= kRisingArrivalRate * arrival_rate_;
    arrival_rate_ = std::max(arrived, arrival_rate_ * kArrivalRateDecay);
    arrived_bytes_ = 0;
    if (period_echo_round_trip_ && rtt.has_sample()) {
        const Clock::duration echoed = std::chrono::milliseconds(*period_echo_round_trip_);
        standing_queue_ = std::max<Clock::duration>(echoed - rtt.min_rtt(), {});
        period_echo_round_trip_.reset();
    }
    if (held_past && now - hole_opened_at_ >= period) {
        hole_window_ = std::max(hole_window_, *held_past + window_for_arrival_rate(rtt));
    }
    const std::uint64_t per_round_trip = static_cast<std::uint64_t>(in_order_bytes_) *
                                         static_cast<std::uint64_t>(round_trip.count()) /
                                         static_cast<std::uint64_t>(elapsed.count());
    in_order_bytes_ = 0;
    period_start_ = now;
    // At that rate the peer fills over half the buffer in one round trip
    // while the reader keeps up: the window, not the reader, is what limits
    // the transfer. (Beyond the stack's budget the connection leaves the
    // buffer as it is; it never shrinks: what was offered stays offered.)
    const std::size_t capacity = buffer.capacity;
    if (buffer.window_scaling && capacity < kMaxReceiveBuffer && per_round_trip * 2 > capacity &&
        buffer.buffered < capacity / 2) {
        return std::min(capacity * 2, kMaxReceiveBuffer);
    }
    return std::nullopt;
}

std::uint32_t ReceiveWindow::offered_window_bound(std::uint32_t advertised, const RttEstimator& rtt,
                                                  bool hole_held) const {
    // On a long path a sender that grows its window until a queue overflows
    // (as a loss-based one does) is held to what the path carries in its
    // shortest round trip and a headroom: its flight fills the pipe and a
    // short queue, not the bottleneck's whole buffer, whose overflow costs it
    // thousands of segments repaired one a round trip without selective
    // acknowledgements.
    if (!long_path(rtt) || arrival_rate_ <= 0) return std::numeric_limits<std::uint32_t>::max();
    // While a hole is held the peer repairs it (one hole a round trip,
    // without selective acknowledgements) while its new data runs on past
    // it: the bound is then taken past the data held, not from the hole,
    // which would stall the sender there. It moves once a period only, so
    // that the acknowledgements in between keep the window unchanged, as
    // duplicates must (RFC 5681); a sender that saw the window change would
    // not count them.
    if (hole_held) return std::max(advertised, hole_window_);
    return std::max(advertised, window_for_arrival_rate(rtt));
}

std::uint32_t ReceiveWindow::window_for_arrival_rate(const RttEstimator& rtt) const {
    // The headroom is a quarter of a round trip's worth: a sender held by
    // the window keeps a queue of a quarter of a round trip at most, what a
    // bottleneck's buffer of a few dozen datagrams holds, and may still
    // raise its rate by a quarter a round trip. Once it does (it is the
    // window, not the path, that holds it back) the headroom is a whole
    // round trip's worth, so that it may double its rate each round trip as
    // in slow start; that shrinks three times as fast as a queue builds, so
    // a sender that reaches the bottleneck overshoots it by little.
    using Seconds = std::chrono::duration<double>;
    const double pipe = Seconds(rtt.min_rtt()).count();
    const double queue = Seconds(standing_queue_).count();
    const double headroom = arrivals_rising_ ? std::max(kLeastWindowHeadroom * pipe,
                                                        pipe - kStandingQueueWeight * queue)
                                             : kLeastWindowHeadroom * pipe;
    const double window =
        std::max(arrival_rate_ * (pipe + headroom), static_cast<double>(kInitialReceiveBuffer));
    return static_cast<std::uint32_t>(std::min(window, 1e9));
}

}  // namespace tcpip::tcp
