#pragma once

// Pacing of new data: a credit of bytes that refills at the pacing rate up to
// a burst of a couple of milliseconds' worth (at least a few segments), small
// enough for a bottleneck's queue, large enough that the pacing timer wakes
// the worker a few hundred times a second at most.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

class Pacer {
  public:
    using Clock = std::chrono::steady_clock;

    /// Whether `length` bytes of new data may leave at `now` at `rate`
    /// bytes per second (0: not paced) with segments of `mss`: none when
    /// they may (they are taken from the credit), else when they may.
    std::optional<Clock::time_point> admit(std::uint32_t length, double rate, std::uint32_t mss,
                                           Clock::time_point now) {
        if (rate == 0) return std::nullopt;
        const double burst =
            std::max(4.0 * mss, rate * std::chrono::duration<double>(kPacingBurst).count());
        if (credit_ < 0) {
            credit_ = burst;
        } else {
            credit_ = std::min(
                burst, credit_ + rate * std::chrono::duration<double>(now - counted_).count());
        }
        counted_ = now;
        if (credit_ >= length) {
            credit_ -= length;
            return std::nullopt;
        }
        const auto wait = std::chrono::duration<double>((length - credit_) / rate);
        return now + std::chrono::ceil<Clock::duration>(wait);
    }

    /// Bytes that may leave at once as last counted (negative before the
    /// first count: a full burst).
    double credit() const { return credit_; }

  private:
    double credit_ = -1;
    Clock::time_point counted_{};
};

}  // namespace tcpip::tcp
