#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace wg {

inline constexpr std::size_t kTimestampSize = 12;

/// TAI64N label: seconds since 1970 plus 2^62 (8 bytes big-endian), then
/// nanoseconds (4 bytes big-endian). Byte order makes comparison lexicographic.
using Tai64n = std::array<std::uint8_t, kTimestampSize>;

/// The label of a wall-clock time.
Tai64n tai64n_from(std::chrono::system_clock::time_point time) noexcept;

/// The label of the current wall-clock time.
Tai64n tai64n_now() noexcept;

/// True if `a` is strictly later than `b`.
bool tai64n_after(const Tai64n& a, const Tai64n& b) noexcept;

}  // namespace wg
