#pragma once

#include <chrono>
#include <mutex>

namespace tcpip {

/// Rate limiter: `rate` tokens per second, at most `burst` saved up.
class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

    bool take(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (started_) {
            const double elapsed = std::chrono::duration<double>(now - last_).count();
            if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
        }
        started_ = true;
        last_ = now;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

  private:
    std::mutex mutex_;
    double rate_;
    double burst_;
    double tokens_;
    bool started_ = false;
    Clock::time_point last_{};
};

}  // namespace tcpip
