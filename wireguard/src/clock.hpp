#pragma once

#include <chrono>

namespace wg {

/// The engine's monotonic clock. Protocol code takes `now` as an argument so
/// that tests can move time freely.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

}  // namespace wg
