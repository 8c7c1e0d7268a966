// CUBIC (RFC 9438): after a loss the window climbs back along a cubic curve
// centred on where the loss happened, fast while far below it, flat near it,
// and then probes beyond; on a long path it regains a large window in a few
// seconds where one segment per round trip takes minutes. A loss costs 30%
// of the window, not half. Slow start ends early with HyStart++ (RFC 9406);
// loss recovery itself is NewReno's (RFC 6582).
#include <algorithm>
#include <cmath>
#include <optional>

#include "tcp/congestion_control.hpp"
#include "tcp/slow_start_exit.hpp"

namespace tcpip::tcp {

namespace {

/// Multiplicative decrease.
constexpr double kBeta = 0.7;
/// The curve's scale, in segments per second cubed.
constexpr double kC = 0.4;
/// Growth of the Reno-friendly estimate, per round trip, in segments.
constexpr double kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
/// Slow start grows by at most this many segments per acknowledgement
/// (RFC 3465's L; the sends that follow are paced).
constexpr std::uint32_t kSlowStartLimit = 8;
constexpr std::uint32_t kMaxWindow = 1u << 30;

class Cubic final : public CongestionControl {
  public:
    explicit Cubic(std::uint32_t mss)
        : mss_(mss),
          // RFC 5681 initial window.
          cwnd_(std::min(4 * mss, std::max(2 * mss, 4380u))),
          ssthresh_(0x7fffffff) {}

    std::uint32_t cwnd() const override { return cwnd_; }
    std::uint32_t ssthresh() const override { return ssthresh_; }

    // The window spread over the round trip, with room to grow: twice it in
    // slow start, where the window doubles each round trip, a fifth more
    // after.
    double pacing_rate(Clock::duration srtt) const override {
        const double gain = in_slow_start() ? 2.0 : 1.2;
        return gain * cwnd_ / std::chrono::duration<double>(srtt).count();
    }

    void on_ack(std::uint32_t acked, std::uint32_t, Clock::time_point now,
                Clock::duration srtt) override {
        if (in_slow_start()) {
            const std::uint32_t limited = std::min(acked, kSlowStartLimit * mss_);
            grow(slow_start_.phase() == SlowStartExit::Phase::done ? limited
                                                                   : slow_start_.growth(limited));
            return;
        }
        avoid_congestion(acked, now, srtt);
    }

    void on_rtt_sample(Clock::duration rtt, Clock::time_point) override {
        if (in_slow_start()) slow_start_.on_rtt_sample(rtt);
    }

    void on_round_start() override {
        if (!in_slow_start()) return;
        slow_start_.on_round_start();
        // The conservative rounds are over: congestion avoidance from here.
        if (slow_start_.phase() == SlowStartExit::Phase::done) ssthresh_ = cwnd_;
    }

    void on_enter_recovery(std::uint32_t flight) override {
        reduce(flight);
        cwnd_ = ssthresh_;
    }

    void on_exit_recovery(std::uint32_t flight) override {
        // RFC 6582: at least two segments even with nothing left in flight,
        // or a receiver that delays its acknowledgements holds the only one.
        cwnd_ = std::min(ssthresh_, std::max(flight, mss_) + mss_);
        epoch_.reset();
    }

    void on_timeout(std::uint32_t flight) override {
        reduce(flight);
        cwnd_ = mss_;
    }

    void restore(const Saved& saved) override {
        cwnd_ = saved.cwnd;
        ssthresh_ = saved.ssthresh;
        epoch_.reset();
    }

  private:
    double segments(std::uint32_t bytes) const { return static_cast<double>(bytes) / mss_; }

    void grow(std::uint32_t bytes) { cwnd_ = std::min(cwnd_ + bytes, kMaxWindow); }

    /// A congestion event: remember where it happened and cut the window.
    void reduce(std::uint32_t flight) {
        slow_start_.end();
        const double window = segments(cwnd_);
        // Fast convergence: a flow losing below its last peak leaves room
        // to a newer one by aiming lower.
        w_max_ = window < w_max_ ? window * (1 + kBeta) / 2 : window;
        ssthresh_ = std::max(static_cast<std::uint32_t>(flight * kBeta), 2 * mss_);
        epoch_.reset();
    }

    void avoid_congestion(std::uint32_t acked, Clock::time_point now, Clock::duration srtt) {
        const double window = segments(cwnd_);
        if (!epoch_) {
            epoch_ = now;
            k_ = window < w_max_ ? std::cbrt((w_max_ - window) / kC) : 0.0;
            if (window >= w_max_) w_max_ = window;
            w_est_ = window;
        }
        // Where the curve will be a round trip from now.
        const double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
        double target = kC * std::pow(t - k_, 3) + w_max_;
        target = std::clamp(target, window, 1.5 * window);
        // At least what Reno would have by now (RFC 9438 4.3).
        w_est_ += kAlpha * segments(acked) / window;
        target = std::max(target, w_est_);
        fraction_ += (target - window) / window * acked;
        if (fraction_ >= 1) {
            const auto whole = static_cast<std::uint32_t>(fraction_);
            fraction_ -= whole;
            grow(whole);
        }
    }

    std::uint32_t mss_;
    std::uint32_t cwnd_;
    std::uint32_t ssthresh_;
    SlowStartExit slow_start_;
    /// The window, in segments, where the last congestion event happened.
    double w_max_ = 0;
    /// When the current climb began, and how long it takes to reach w_max_.
    std::optional<Clock::time_point> epoch_;
    double k_ = 0;
    /// The window Reno would have, in segments (RFC 9438 4.3).
    double w_est_ = 0;
    /// Growth below one byte, kept for the next acknowledgement.
    double fraction_ = 0;
};

}  // namespace

std::unique_ptr<CongestionControl> make_cubic(std::uint32_t mss) {
    return std::make_unique<Cubic>(mss);
}

std::unique_ptr<CongestionControl> make_cubic(std::uint32_t mss, std::uint32_t cwnd) {
    auto cubic = std::make_unique<Cubic>(mss);
    // No threshold yet: slow start goes on from the window taken over.
    cubic->restore({cwnd, cubic->ssthresh()});
    return cubic;
}

}  // namespace tcpip::tcp
