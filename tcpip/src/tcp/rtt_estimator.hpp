#pragma once

#include <algorithm>
#include <chrono>

namespace tcpip::tcp {

/// Retransmission timeout per RFC 6298, clamped to [min_rto, max_rto].
class RttEstimator {
  public:
    using Duration = std::chrono::microseconds;

    RttEstimator(Duration initial_rto, Duration min_rto, Duration max_rto)
        : rto_(initial_rto), initial_(initial_rto), min_rto_(min_rto), max_(max_rto) {}

    void sample(Duration r) {
        if (r.count() < 0) return;
        min_ = have_sample_ ? std::min(min_, r) : r;
        if (!have_sample_) {
            srtt_ = r;
            rttvar_ = r / 2;
            have_sample_ = true;
        } else {
            const Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
            rttvar_ = (rttvar_ * 3 + diff) / 4;
            srtt_ = (srtt_ * 7 + r) / 8;
        }
        rto_ = clamped_estimate();
    }

    /// Forgets the back-off: the timeout is the estimate again (or the initial
    /// timeout before any sample).
    void restart_back_off() { rto_ = have_sample_ ? clamped_estimate() : initial_; }

    /// Doubles the timeout after a retransmission (RFC 6298 5.5).
    void back_off() { rto_ = std::min(rto_ * 2, max_); }

    Duration rto() const { return rto_; }
    /// The timeout the round-trip samples give, without the floor, the
    /// ceiling or the back-off.
    Duration estimate() const {
        // Clock granularity G: one millisecond (timestamp ticks).
        return srtt_ + std::max<Duration>(std::chrono::milliseconds(1), rttvar_ * 4);
    }
    Duration srtt() const { return srtt_; }
    /// The shortest sample: the path's own delay, without its queues.
    Duration min_rtt() const { return min_; }
    bool has_sample() const { return have_sample_; }

  private:
    Duration clamped_estimate() const { return std::clamp(estimate(), min_rto_, max_); }

    Duration srtt_{0};
    Duration rttvar_{0};
    Duration min_{0};
    Duration rto_;
    Duration initial_;
    Duration min_rto_;
    Duration max_;
    bool have_sample_ = false;
};

/// A path whose own delay is a millisecond or more: paced, probed for a lost
/// tail, and given a window bound by what it delivers. Judged by the quietest
/// round trip, not the smoothed one: a path under a millisecond whose round
/// trip grew only by the queues a bulk transfer fills (a local gateway's
/// buffers) is still a short one.
inline bool long_path(const RttEstimator& rtt) {
    return rtt.has_sample() && rtt.min_rtt() >= std::chrono::milliseconds(1);
}

}  // namespace tcpip::tcp
