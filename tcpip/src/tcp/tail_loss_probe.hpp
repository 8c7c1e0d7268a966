#pragma once

// The tail-loss probe (RFC 8985 section 7): when it is due after new data was
// sent or acknowledged, whether the probe of an episode went and as what, and
// what the acknowledgement that ends the episode says. The connection sends
// the probe and tells the congestion controller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

class TailLossProbe {
  public:
    using Clock = std::chrono::steady_clock;

    /// When the probe is due (RFC 8985 7.2), for a connection whose flight
    /// may be probed (`eligible`: a long path, outside recovery, before any
    /// timeout, something in flight, the retransmission timer set at
    /// `rto_at`): two smoothed round trips on, plus the peer's delayed
    /// acknowledgement of a lone segment. None once this episode's probe
    /// went, or when the retransmission timer would come first.
    std::optional<Clock::time_point> deadline(bool eligible, Clock::time_point now,
                                              Clock::duration srtt, std::uint32_t flight,
                                              std::uint32_t mss,
                                              std::optional<Clock::time_point> rto_at) const {
        if (!eligible || sent_ || !rto_at) return std::nullopt;
        Clock::duration timeout = 2 * srtt;
        if (flight <= mss) timeout += kWorstCaseDelayedAck;
        const auto at = now + timeout;
        if (at >= *rto_at) return std::nullopt;
        return at;
    }

    bool sent() const { return sent_; }
    /// The probe went as new data.
    void sent_new_data() {
        sent_ = true;
        retransmitted_at_.reset();
    }
    /// The probe went as the last segment again, stamped `ts`.
    void sent_retransmission(std::uint32_t ts) {
        sent_ = true;
        retransmitted_at_ = ts;
    }
    /// The retransmission timer fired: the episode is over, with no verdict.
    void forget() {
        sent_ = false;
        retransmitted_at_.reset();
    }

    enum class Verdict {
        none,             ///< no probe, or nothing learnt
        repaired_a_loss,  ///< the probe's retransmission arrived, not the original
    };
    /// An acknowledgement of new data ends the episode. `echo` is the
    /// timestamp of ours it echoes, if any (RFC 8985 7.4): an echo of the
    /// probe's own stamp says the original of the probed segment was lost.
    /// Outside recovery only.
    Verdict end_episode(std::optional<std::uint32_t> echo, bool recovering) {
        if (!sent_) return Verdict::none;
        sent_ = false;
        const auto at = std::exchange(retransmitted_at_, std::nullopt);
        if (at && echo && seq_ge(*echo, *at) && !recovering) return Verdict::repaired_a_loss;
        return Verdict::none;
    }

  private:
    bool sent_ = false;
    std::optional<std::uint32_t> retransmitted_at_;
};

}  // namespace tcpip::tcp
