#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace testkit {

/// The Internet checksum of `data` (RFC 1071), summed one big-endian 16-bit
/// word at a time from `start` (a pseudo header's sum, say), an odd last byte
/// as the high half of a word: the complement of the folded ones'-complement
/// sum. Written plainly so tests can check the stack's own against it; 0 when
/// `data` holds a valid checksum of its own.
inline std::uint16_t internet_checksum(std::span<const std::byte> data, std::uint32_t start = 0) {
    std::uint64_t sum = start;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        const auto high = std::to_integer<std::uint64_t>(data[i]) << 8;
        const auto low = i + 1 < data.size() ? std::to_integer<std::uint64_t>(data[i + 1]) : 0;
        sum += high | low;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace testkit
