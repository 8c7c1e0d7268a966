#pragma once

// Which congestion controller a connection runs, and the switch between them.
// A path whose shortest round trip is a millisecond or more has a bottleneck
// worth modelling, and is paced: the model-based controller. On a shorter one
// nothing is paced and the round trip is below the timestamps' resolution, so
// no model can be made of it: there CUBIC's window, which only a loss stops
// growing, keeps the local path full. The handshake decides; a later sample
// that shows a local path after all hands the window to CUBIC. Before the
// handshake ends an idle controller stands in, so there always is one.
#include <chrono>
#include <cstdint>
#include <memory>

#include "tcp/congestion_control.hpp"
#include "tcp/rtt_estimator.hpp"

namespace tcpip::tcp {

class CongestionChoice {
  public:
    using Clock = std::chrono::steady_clock;

    explicit CongestionChoice(std::uint32_t mss) : controller_(make_idle_controller(mss)) {}

    CongestionControl& controller() { return *controller_; }
    const CongestionControl& controller() const { return *controller_; }
    CongestionControl* operator->() { return controller_.get(); }
    const CongestionControl* operator->() const { return controller_.get(); }
    /// The model-based controller runs (the path is a long one).
    bool model_based() const { return model_based_; }

    /// The handshake is over: the controller for the path `rtt` shows, given
    /// the handshake's round trip, taken at `now`, as its first sample.
    void choose(std::uint32_t mss, const RttEstimator& rtt, Clock::time_point now);
    /// A round-trip sample `sample` taken at `now`, already in `rtt`: a path
    /// it shows local leaves the model for CUBIC, with the window so far.
    void on_rtt_sample(std::uint32_t mss, const RttEstimator& rtt, Clock::duration sample,
                       Clock::time_point now);
    /// Bytes per second new data leaves at; 0 when not paced (a short path
    /// has no bottleneck a burst could overflow).
    double pacing_rate(const RttEstimator& rtt) const;

  private:
    std::unique_ptr<CongestionControl> controller_;
    bool model_based_ = false;
};

}  // namespace tcpip::tcp
