#include "wire/checksum.hpp"

#include <bit>
#include <cstring>

#include "wire/bytes.hpp"

namespace tcpip::wire {

void Checksum::add(std::span<const std::byte> data) {
    // The ones'-complement sum does not depend on byte order (RFC 1071, 2.B):
    // the bytes are summed as the machine loads them, 32 bits at a time into a
    // 64-bit total that cannot overflow for any packet, folded to 16 bits and
    // put in network order once per piece.
    const std::byte* p = data.data();
    std::size_t n = data.size();
    std::uint64_t native = 0;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        native += (word & 0xffffffffu) + (word >> 32);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // The tail, padded with zeros to a whole word: an odd last byte is
        // the high byte of a word padded with zero, as the sum requires.
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        native += (word & 0xffffffffu) + (word >> 32);
    }
    while (native >> 16) native = (native & 0xffff) + (native >> 16);
    std::uint16_t folded = static_cast<std::uint16_t>(native);
    if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
    sum_ += folded;
}

void Checksum::add_address(const Ipv4Address& a) {
    add(std::as_bytes(std::span{a.bytes}));
}

std::uint16_t Checksum::finish() const {
    std::uint64_t s = sum_;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xffff);
}

std::uint16_t internet_checksum(std::span<const std::byte> data) {
    Checksum c;
    c.add(data);
    return c.finish();
}

std::uint16_t transport_checksum(const Ipv4Address& source, const Ipv4Address& destination,
                                 std::uint8_t protocol, std::span<const std::byte> segment) {
    Checksum c;
    c.add_address(source);
    c.add_address(destination);
    c.add16(protocol);
    c.add16(static_cast<std::uint16_t>(segment.size()));
    c.add(segment);
    return c.finish();
}

std::uint16_t checksum_adjust(std::uint16_t stored, std::uint16_t old_word,
                              std::uint16_t new_word) {
    std::uint32_t s = static_cast<std::uint16_t>(~stored);
    s += static_cast<std::uint16_t>(~old_word);
    s += new_word;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xffff);
}

}  // namespace tcpip::wire
