#pragma once

// Detection of a spurious retransmission by its timestamps (RFC 3522): what
// the window was before the first timeout of an episode, or before a fast
// retransmission, kept until the first acknowledgement of new data after it.
// If that echoes a timestamp older than the retransmission's, the original
// had arrived: the connection undoes what the retransmission did.
#include <cstdint>
#include <optional>
#include <utility>

#include "tcp/congestion_control.hpp"
#include "tcp/seq.hpp"

namespace tcpip::tcp {

struct SpuriousCheck {
    enum class After { timeout, fast_retransmit };
    After after;
    /// The retransmission's timestamp.
    std::uint32_t retransmitted_at;
    /// The controller's state before it.
    CongestionControl::Saved window;
    /// The recovery point before the retransmission.
    std::uint32_t recover;
};

class SpuriousRetransmissionCheck {
  public:
    bool pending() const { return check_.has_value(); }
    void arm(const SpuriousCheck& check) { check_ = check; }
    void clear() { check_.reset(); }

    /// The first acknowledgement of new data since the check was armed,
    /// echoing `echo` of ours (none when it echoes nothing of ours): the
    /// check is used up; returned when the retransmission was spurious.
    std::optional<SpuriousCheck> judge(std::optional<std::uint32_t> echo) {
        const auto check = std::exchange(check_, std::nullopt);
        if (!check || !echo || !seq_lt(*echo, check->retransmitted_at)) return std::nullopt;
        return check;
    }

  private:
    std::optional<SpuriousCheck> check_;
};

}  // namespace tcpip::tcp
