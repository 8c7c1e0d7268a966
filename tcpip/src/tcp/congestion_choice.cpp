#include "tcp/congestion_choice.hpp"

namespace tcpip::tcp {

void CongestionChoice::choose(std::uint32_t mss, const RttEstimator& rtt, Clock::time_point now) {
    model_based_ = long_path(rtt);
    controller_ = model_based_ ? make_bbr(mss) : make_cubic(mss);
    // The handshake's round trip, taken before there was a controller, is
    // the model's first sample of the path's delay.
    if (rtt.has_sample()) controller_->on_rtt_sample(rtt.min_rtt(), now);
}

void CongestionChoice::on_rtt_sample(std::uint32_t mss, const RttEstimator& rtt,
                                     Clock::duration sample, Clock::time_point now) {
    if (model_based_ && !long_path(rtt)) {
        // The shortest round trip only falls, so a later sample can only
        // show a local path that the handshake, slowed by a busy machine,
        // took for a long one: CUBIC goes on with the window so far, still
        // in slow start.
        controller_ = make_cubic(mss, controller_->cwnd());
        model_based_ = false;
    }
    controller_->on_rtt_sample(sample, now);
}

double CongestionChoice::pacing_rate(const RttEstimator& rtt) const {
    if (!long_path(rtt)) return 0;
    return controller_->pacing_rate(rtt.srtt());
}

}  // namespace tcpip::tcp
