#pragma once

#include <cstdint>

namespace tcpip::tcp {

/// Sequence-number comparisons modulo 2^32 (RFC 9293 section 3.4).
inline bool seq_lt(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
inline bool seq_le(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}
inline bool seq_gt(std::uint32_t a, std::uint32_t b) {
    return seq_lt(b, a);
}
inline bool seq_ge(std::uint32_t a, std::uint32_t b) {
    return seq_le(b, a);
}
inline std::uint32_t seq_max(std::uint32_t a, std::uint32_t b) {
    return seq_lt(a, b) ? b : a;
}

}  // namespace tcpip::tcp
