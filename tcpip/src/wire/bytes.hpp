#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tcpip::wire {

inline std::uint16_t load_be16(const std::byte* p) {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                      std::to_integer<unsigned>(p[1]));
}

inline std::uint32_t load_be32(const std::byte* p) {
    return (std::uint32_t{load_be16(p)} << 16) | load_be16(p + 2);
}

inline void store_be16(std::byte* p, std::uint16_t v) {
    p[0] = static_cast<std::byte>(v >> 8);
    p[1] = static_cast<std::byte>(v & 0xff);
}

inline void store_be32(std::byte* p, std::uint32_t v) {
    store_be16(p, static_cast<std::uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<std::uint16_t>(v & 0xffff));
}

inline std::uint8_t load_u8(const std::byte* p) {
    return std::to_integer<std::uint8_t>(*p);
}

}  // namespace tcpip::wire
