/*
 * Builds a congestion controller whose window is set once from the segment size and then stays
 * put: acknowledgements, recovery, timeouts and restored state all leave it as it was.
 */
#include <algorithm>
#include <limits>

#include "tcp/congestion_control.hpp"

namespace tcpip::tcp {

namespace {

class IdleController final : public CongestionControl {
  public:
    // Two to four segments, with 4380 bytes deciding between: an mss of 536 gives 2144 (four),
    // 1460 gives 4380 (three), 9000 gives 18000 (two).
    explicit IdleController(std::uint32_t mss)
        : cwnd_(std::min(4 * mss, std::max(2 * mss, 4380u))) {}

    std::uint32_t cwnd() const override { return cwnd_; }
    std::uint32_t ssthresh() const override { return std::numeric_limits<std::int32_t>::max(); }
    double pacing_rate(Clock::duration) const override { return 0; }
    void on_ack(std::uint32_t, std::uint32_t, Clock::time_point, Clock::duration) override {}
    void on_rtt_sample(Clock::duration, Clock::time_point) override {}
    void on_round_start() override {}
    void on_enter_recovery(std::uint32_t) override {}
    void on_exit_recovery(std::uint32_t) override {}
    void on_timeout(std::uint32_t) override {}
    void restore(const Saved&) override {}

  private:
    /// RFC 5681's initial window, what the handshake's controller begins at.
    std::uint32_t cwnd_;
};

}  // namespace

std::unique_ptr<CongestionControl> make_idle_controller(std::uint32_t mss) {
    return std::make_unique<IdleController>(mss);
}

}  // namespace tcpip::tcp
