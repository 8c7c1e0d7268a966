#pragma once

#include <algorithm>
#include <chrono>

namespace tcpip::tcp {

/// HyStart++ (RFC 9406): watches the round trip during slow start and calls
/// the end of it once the minimum of a round rises over the last round's,
/// the sign of a queue building at the bottleneck, before it overflows.
/// After that a conservative slow start (a quarter of the growth) runs for a
/// few rounds; a round trip that falls back under its baseline meant the rise
/// was noise, and slow start goes on.
class SlowStartExit {
  public:
    using Duration = std::chrono::steady_clock::duration;

    enum class Phase { slow_start, conservative, done };

    Phase phase() const { return phase_; }
    /// How much of what was acknowledged the window grows by in this phase.
    std::uint32_t growth(std::uint32_t acked) const {
        return phase_ == Phase::conservative ? acked / kCssGrowthDivisor : acked;
    }

    void on_round_start() {
        last_round_min_ = current_round_min_;
        current_round_min_ = kNone;
        samples_ = 0;
        if (phase_ == Phase::conservative && ++css_rounds_ >= kCssRounds) phase_ = Phase::done;
    }

    void on_rtt_sample(Duration rtt) {
        if (phase_ == Phase::done) return;
        current_round_min_ = std::min(current_round_min_, rtt);
        ++samples_;
        if (samples_ < kRttSamples || current_round_min_ == kNone) return;
        if (phase_ == Phase::slow_start) {
            if (last_round_min_ == kNone) return;
            const Duration threshold =
                std::clamp(last_round_min_ / kMinRttDivisor, kMinRttThreshold, kMaxRttThreshold);
            if (current_round_min_ >= last_round_min_ + threshold) {
                phase_ = Phase::conservative;
                css_baseline_ = current_round_min_;
                css_rounds_ = 0;
            }
        } else if (current_round_min_ < css_baseline_) {
            phase_ = Phase::slow_start;
            css_baseline_ = kNone;
        }
    }

    /// A loss ends slow start, whatever the round trips said; a slow start
    /// after a timeout runs up to the threshold the loss set.
    void end() { phase_ = Phase::done; }

  private:
    static constexpr Duration kNone = Duration::max();
    static constexpr Duration kMinRttThreshold = std::chrono::milliseconds(4);
    static constexpr Duration kMaxRttThreshold = std::chrono::milliseconds(16);
    static constexpr int kMinRttDivisor = 8;
    static constexpr int kRttSamples = 8;
    static constexpr std::uint32_t kCssGrowthDivisor = 4;
    static constexpr int kCssRounds = 5;

    Phase phase_ = Phase::slow_start;
    Duration last_round_min_ = kNone;
    Duration current_round_min_ = kNone;
    int samples_ = 0;
    Duration css_baseline_ = kNone;
    int css_rounds_ = 0;
};

}  // namespace tcpip::tcp
