#pragma once

// What the receive side learns of the peer's sending, period by period, and
// the window it offers from it:
//
//   buffer growth  the buffer doubles while the peer fills over half of it
//                  in a round trip and the reader keeps up;
//   arrival rate   the fastest rate of recent periods, and whether the last
//                  period brought markedly more than the fastest before it;
//   echo round trip the shortest round trip a period's data showed, from
//                  our acknowledgement to the first segment echoing it, and
//                  the queue it stood above the path's shortest;
//   hole's window  while a hole is held, the window offered from it.
//
// Time is passed in; the connection applies the verdicts (it grows the
// buffer) and limits the window field it sends by offered_window_bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tcp/rtt_estimator.hpp"

namespace tcpip::tcp {

class ReceiveWindow {
  public:
    using Clock = std::chrono::steady_clock;

    /// The first period begins at `now` (the connection is established).
    void start(Clock::time_point now) { period_start_ = now; }
    /// New data arrived, in order or not.
    void on_arrival(std::uint32_t bytes) { arrived_bytes_ += bytes; }
    /// The next byte expected moved by `bytes`.
    void on_in_order(std::uint32_t bytes) { in_order_bytes_ += bytes; }
    /// A hole opened at `now` while `advertised` bytes of the window were
    /// left: the window offered from the hole starts there.
    void on_hole_opened(std::uint32_t advertised, Clock::time_point now) {
        hole_window_ = advertised;
        hole_opened_at_ = now;
    }
    /// The round trip a data segment's echo of our timestamp shows (ms):
    /// how long ago we sent what it echoes.
    void take_echo_round_trip(std::optional<std::uint32_t> echo_age_ms);

    /// The receive buffer as it stands.
    struct Buffer {
        std::size_t capacity = 0;
        std::size_t buffered = 0;
        bool window_scaling = false;
    };
    /// At the end of a period of the peer's rate: takes the rate and the
    /// standing queue that bound the window offered, and moves the hole's
    /// window while one was held through the period (`held_past`: the bytes
    /// from the next expected to the end of the furthest data held, if a
    /// hole is held). Returns the size the buffer should grow to, if it
    /// should.
    std::optional<std::size_t> measure_receive_rate(Clock::time_point now, const RttEstimator& rtt,
                                                    std::optional<std::uint32_t> held_past,
                                                    const Buffer& buffer);
    /// The most the window may offer, never short of what `advertised`
    /// already gave, `hole_held` while data past a hole is held.
    std::uint32_t offered_window_bound(std::uint32_t advertised, const RttEstimator& rtt,
                                       bool hole_held) const;
    /// What a long path carries in its shortest round trip at the arrival
    /// rate, with the headroom the standing queue leaves (bytes).
    std::uint32_t window_for_arrival_rate(const RttEstimator& rtt) const;

    double arrival_rate() const { return arrival_rate_; }
    bool arrivals_rising() const { return arrivals_rising_; }
    Clock::duration standing_queue() const { return standing_queue_; }

  private:
    /// Bytes the next expected moved by, and new data that arrived, in the
    /// period begun at period_start_.
    std::size_t in_order_bytes_ = 0;
    std::size_t arrived_bytes_ = 0;
    Clock::time_point period_start_{};
    double arrival_rate_ = 0;
    bool arrivals_rising_ = true;
    std::optional<std::uint32_t> period_echo_round_trip_;
    Clock::duration standing_queue_{};
    /// While a hole is held, the window the acknowledgements offer from it:
    /// the one offered when the hole opened, moved at the end of each period
    /// it was held through to the bound past the furthest data held.
    std::uint32_t hole_window_ = 0;
    Clock::time_point hole_opened_at_{};
};

}  // namespace tcpip::tcp
