#pragma once

// The rate limit on challenge acknowledgements (RFC 5961 section 7): at most
// a number of them in each period of a second, counted from the first one
// a period sends.
#include <chrono>

namespace tcpip::tcp {

class ChallengeAckLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ChallengeAckLimiter(int per_second) : per_second_(per_second) {}

    /// Whether a challenge acknowledgement may go at `now`; counts it if so.
    bool allow(Clock::time_point now) {
        if (now - period_start_ >= std::chrono::seconds(1)) {
            period_start_ = now;
            in_period_ = 0;
        }
        if (in_period_ >= per_second_) return false;
        ++in_period_;
        return true;
    }

  private:
    int per_second_;
    Clock::time_point period_start_{};
    int in_period_ = 0;
};

}  // namespace tcpip::tcp
