#pragma once

// What the receive side learns of the peer's sending, period by period, and
// the window it offers from it:
//
//   buffer growth  the buffer doubles while the peer fills over half of it
//                  in a round trip and the reader keeps up;
//   delivery       on a long path, the flight the path delivers bounds the
//                  window offered (DeliveryWindow): a sender held by the
//                  window overshoots a path that drops beyond some flight by
//                  a share of it only, not by the whole buffer;
//   hole's window  while a hole is held, on every path, the window offered
//                  from it, which moves once a period only: the
//                  acknowledgements in between carry the window unchanged,
//                  so that the sender counts them as duplicates (RFC 5681).
//
// Time is passed in; the connection applies the verdicts (it grows the
// buffer) and limits the window field it sends by offered_window_bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tcp/delivery_window.hpp"
#include "tcp/rtt_estimator.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

class ReceiveWindow {
  public:
    using Clock = std::chrono::steady_clock;

    /// The delivery's bound: from the initial buffer, doubling per round
    /// trip up to 128 KiB (an overshoot there is a few dozen segments), a
    /// quarter more per round trip beyond, so that a sender held by the
    /// window overshoots a path that drops beyond some flight (a policer)
    /// by a quarter of that flight at most.
    static constexpr DeliveryWindow::Settings kDeliverySettings{
        .floor = static_cast<std::uint32_t>(kInitialReceiveBuffer),
        .segment = 1400,
        .least_round = kMinReceiveRatePeriod,
        .growth = 1.25,
        .doubling_up_to = 128 * 1024,
    };

    /// The first period begins at `now` (the connection is established).
    void start(Clock::time_point now) { period_start_ = now; }
    /// New data arrived at `now`, in order or not.
    void on_arrival(std::uint32_t bytes, Clock::time_point now) {
        delivery_.on_arrival(bytes, now);
    }
    /// The next byte expected moved by `bytes`.
    void on_in_order(std::uint32_t bytes) { in_order_bytes_ += bytes; }
    /// An arrival at `now` came `missing` bytes past the highest sequence
    /// number that had arrived (before `on_hole_opened`, which takes the
    /// bound as it then is).
    void on_gap(std::uint32_t missing, Clock::time_point now) { delivery_.on_gap(missing, now); }
    /// A hole opened at `now` while `advertised` bytes of the window were
    /// left: the window offered from the hole starts there, and on a long
    /// path no further than the delivery's bound, so that the flight comes
    /// down to it as partial acknowledgements move the hole on.
    void on_hole_opened(std::uint32_t advertised, Clock::time_point now, const RttEstimator& rtt);
    /// The round trip a data segment's echo of our timestamp shows (ms):
    /// how long ago we sent what it echoes.
    void take_echo_round_trip(std::optional<std::uint32_t> echo_age_ms);

    /// The receive buffer as it stands.
    struct Buffer {
        std::size_t capacity = 0;
        std::size_t buffered = 0;
        bool window_scaling = false;
    };
    /// At the end of a period of the peer's rate: moves the hole's window
    /// while one was held through the period (`hole_held`), to the
    /// delivery's bound on a long path and to the buffer's free room on a
    /// short one. Returns the size the buffer should grow to, if it should.
    std::optional<std::size_t> measure_receive_rate(Clock::time_point now, const RttEstimator& rtt,
                                                    bool hole_held, const Buffer& buffer);
    /// The most the window may offer, never short of what `advertised`
    /// already gave, `hole_held` while data past a hole is held: the hole's
    /// window then, on every path; else the delivery's bound on a long path.
    std::uint32_t offered_window_bound(std::uint32_t advertised, const RttEstimator& rtt,
                                       bool hole_held) const;
    const DeliveryWindow& delivery() const { return delivery_; }

  private:
    /// Bytes the next expected moved by in the period begun at period_start_.
    std::size_t in_order_bytes_ = 0;
    Clock::time_point period_start_{};
    DeliveryWindow delivery_{kDeliverySettings};
    /// While a hole is held, the window the acknowledgements offer from it:
    /// the one offered when the hole opened (on a long path no more than the
    /// bound), moved at the end of each period it was held through.
    std::uint32_t hole_window_ = 0;
    Clock::time_point hole_opened_at_{};
};

}  // namespace tcpip::tcp
