#include "tcp/receive_window.hpp"

#include <algorithm>
#include <limits>

namespace tcpip::tcp {

void ReceiveWindow::on_hole_opened(std::uint32_t advertised, Clock::time_point now,
                                   const RttEstimator& rtt) {
    hole_window_ = advertised;
    hole_opened_at_ = now;
    const auto bound = delivery_.bound();
    if (bound && long_path(rtt)) hole_window_ = std::min(hole_window_, *bound);
}

void ReceiveWindow::take_echo_round_trip(std::optional<std::uint32_t> echo_age_ms) {
    // The peer echoes the timestamp of the last acknowledgement it had, and
    // a sender the window or its own window holds back sends as soon as an
    // acknowledgement comes: the quickest echo took one round trip, with
    // whatever queue stood on the way of the data. An echo of a minute or
    // more is of a timestamp from before a long silence, no round trip.
    if (!echo_age_ms || *echo_age_ms >= 60'000) return;
    delivery_.on_round_trip(std::chrono::milliseconds(*echo_age_ms));
}

std::optional<std::size_t> ReceiveWindow::measure_receive_rate(Clock::time_point now,
                                                               const RttEstimator& rtt,
                                                               bool hole_held,
                                                               const Buffer& buffer) {
    const Clock::duration round_trip =
        rtt.has_sample() ? std::max<Clock::duration>(rtt.srtt(), std::chrono::milliseconds(1))
                         : Clock::duration(std::chrono::milliseconds(10));
    // The rate is taken over a round trip, and over no less than a period
    // far longer than a scheduling delay. Whatever queued while the receiving
    // thread was not running arrives in one go, far faster than the peer
    // sends; over a single short round trip such a burst looks like a fast
    // path, and a buffer grown for it only lets the sender overrun the
    // queues on the way.
    const Clock::duration period = std::max<Clock::duration>(round_trip, kMinReceiveRatePeriod);
    const Clock::duration elapsed = now - period_start_;
    if (elapsed < period) return std::nullopt;
    delivery_.on_period(now);
    if (hole_held && now - hole_opened_at_ >= period) {
        // The peer repairs one hole a round trip without selective
        // acknowledgements while its new data runs on past it: the window
        // moves on from the hole, once a period.
        const auto bound = delivery_.bound();
        const std::size_t free =
            buffer.capacity > buffer.buffered ? buffer.capacity - buffer.buffered : 0;
        const std::uint32_t to = bound && long_path(rtt)
                                     ? *bound
                                     : static_cast<std::uint32_t>(std::min<std::size_t>(
                                           free, std::numeric_limits<std::uint32_t>::max()));
        hole_window_ = std::max(hole_window_, to);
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
    // While a hole is held the window moves once a period only, on every
    // path: a reader freeing room (or a bound moving) would otherwise turn
    // the duplicate acknowledgements into window updates, which the sender
    // does not count (RFC 5681 section 2), and a loss on a short path would
    // wait for the retransmission timer rather than three duplicates.
    if (hole_held) return std::max(advertised, hole_window_);
    // On a long path a sender that grows its window until the path drops
    // (as a loss-based one does) is held to the flight the path delivers:
    // its overshoot costs it one round trip per segment lost without
    // selective acknowledgements. A short path is left alone.
    const auto bound = delivery_.bound();
    if (!bound || !long_path(rtt)) return std::numeric_limits<std::uint32_t>::max();
    return std::max(advertised, *bound);
}

}  // namespace tcpip::tcp
