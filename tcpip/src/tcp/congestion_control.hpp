#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tcp/delivery_rate.hpp"

namespace tcpip::tcp {

/// The window arithmetic of a congestion controller. The connection decides
/// when loss is detected; this class decides what happens to the window.
class CongestionControl {
  public:
    using Clock = std::chrono::steady_clock;

    /// What a spurious retransmission's undo brings back: the window and
    /// whatever else the controller keeps of it.
    struct Saved {
        std::uint32_t cwnd = 0;
        std::uint32_t ssthresh = 0;
    };

    virtual ~CongestionControl() = default;
    virtual std::uint32_t cwnd() const = 0;
    /// The window a recovery brings the flight down to (RFC 6937's
    /// ssthresh), asked once the recovery has begun: for CUBIC the slow-start
    /// threshold its loss set, for the model-based controller the window
    /// itself.
    virtual std::uint32_t ssthresh() const = 0;
    virtual bool in_slow_start() const { return cwnd() < ssthresh(); }
    /// Bytes per second a paced connection sends at; `srtt` is the smoothed
    /// round trip.
    virtual double pacing_rate(Clock::duration srtt) const = 0;
    /// The state a later restore() brings back.
    Saved saved() const { return {cwnd(), ssthresh()}; }
    /// What an acknowledgement (new or duplicate) says of the path's delivery
    /// rate, with `flight` bytes outstanding after it.
    virtual void on_delivery(const RateSample&, std::uint32_t /*flight*/, Clock::time_point) {}
    /// Recovery found `bytes` more lost (a further hole, or a tail found by
    /// a probe).
    virtual void on_lost(std::uint32_t /*bytes*/) {}
    /// New data acknowledged outside recovery, at `now`; `srtt` is the
    /// smoothed round trip.
    virtual void on_ack(std::uint32_t acked, std::uint32_t flight, Clock::time_point now,
                        Clock::duration srtt) = 0;
    /// A round-trip sample, taken at `now`.
    virtual void on_rtt_sample(Clock::duration rtt, Clock::time_point now) = 0;
    /// An acknowledgement reached what had been sent when the last round
    /// began: the next round begins.
    virtual void on_round_start() = 0;
    /// Third duplicate acknowledgement: fast retransmit starts, and the
    /// window becomes the new ssthresh (what recovery sends is paced by the
    /// acknowledgements, not by the window).
    virtual void on_enter_recovery(std::uint32_t flight) = 0;
    /// A full acknowledgement: recovery ends.
    virtual void on_exit_recovery(std::uint32_t flight) = 0;
    /// Retransmission timeout.
    virtual void on_timeout(std::uint32_t flight) = 0;
    /// The retransmission proved spurious: back to the window it cut (RFC
    /// 4015).
    virtual void restore(const Saved& saved) = 0;
};

/// The controller of a connection before its handshake ends: no window to
/// speak of, not paced, deaf to every event.
std::unique_ptr<CongestionControl> make_idle_controller(std::uint32_t mss);

/// CUBIC (RFC 9438) with HyStart++ (RFC 9406) to leave slow start before a
/// bottleneck's queue overflows, and NewReno's fast recovery (RFC 6582).
std::unique_ptr<CongestionControl> make_cubic(std::uint32_t mss);
/// CUBIC taking over a window of `cwnd`, still in slow start.
std::unique_ptr<CongestionControl> make_cubic(std::uint32_t mss, std::uint32_t cwnd);

/// A model-based controller: paces at the measured bottleneck bandwidth and
/// keeps about two bandwidth-delay products in flight; random loss does not
/// cut it (the BBR draft of the IETF's congestion-control group).
std::unique_ptr<CongestionControl> make_bbr(std::uint32_t mss);

}  // namespace tcpip::tcp
