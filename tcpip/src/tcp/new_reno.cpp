#include <algorithm>

#include "tcp/congestion_control.hpp"

namespace tcpip::tcp {

namespace {

class NewReno final : public CongestionControl {
  public:
    explicit NewReno(std::uint32_t mss)
        : mss_(mss),
          // RFC 5681 initial window.
          cwnd_(std::min(4 * mss, std::max(2 * mss, 4380u))),
          ssthresh_(0x7fffffff) {}

    std::uint32_t cwnd() const override { return cwnd_; }
    std::uint32_t ssthresh() const override { return ssthresh_; }

    void on_ack(std::uint32_t acked, std::uint32_t) override {
        if (cwnd_ < ssthresh_) {
            cwnd_ += std::min(acked, 2 * mss_);
        } else {
            // About one segment per window of acknowledged data.
            bytes_acked_ += acked;
            if (bytes_acked_ >= cwnd_) {
                bytes_acked_ -= cwnd_;
                cwnd_ += mss_;
            }
        }
        cwnd_ = std::min(cwnd_, kMaxWindow);
    }

    void on_enter_recovery(std::uint32_t flight) override {
        ssthresh_ = std::max(flight / 2, 2 * mss_);
        cwnd_ = ssthresh_ + 3 * mss_;
    }

    void on_dup_ack_in_recovery() override { cwnd_ = std::min(cwnd_ + mss_, kMaxWindow); }

    void on_partial_ack(std::uint32_t acked) override {
        cwnd_ = cwnd_ > acked ? cwnd_ - acked : mss_;
        if (acked >= mss_) cwnd_ += mss_;
        cwnd_ = std::max(cwnd_, mss_);
    }

    void on_exit_recovery(std::uint32_t flight) override {
        // RFC 6582: at least two segments even with nothing left in flight,
        // or a receiver that delays its acknowledgements holds the only one.
        cwnd_ = std::min(ssthresh_, std::max(flight, mss_) + mss_);
        bytes_acked_ = 0;
    }

    void on_timeout(std::uint32_t flight) override {
        ssthresh_ = std::max(flight / 2, 2 * mss_);
        cwnd_ = mss_;
        bytes_acked_ = 0;
    }

    void restore(std::uint32_t cwnd, std::uint32_t ssthresh) override {
        cwnd_ = cwnd;
        ssthresh_ = ssthresh;
        bytes_acked_ = 0;
    }

  private:
    static constexpr std::uint32_t kMaxWindow = 1u << 30;
    std::uint32_t mss_;
    std::uint32_t cwnd_;
    std::uint32_t ssthresh_;
    std::uint32_t bytes_acked_ = 0;
};

}  // namespace

std::unique_ptr<CongestionControl> make_new_reno(std::uint32_t mss) {
    return std::make_unique<NewReno>(mss);
}

}  // namespace tcpip::tcp
