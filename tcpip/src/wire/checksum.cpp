#include "wire/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wire/bytes.hpp"

namespace tcpip::wire {

// The ones'-complement sum does not depend on byte order (RFC 1071, 2.B): the
// bytes are summed as the machine loads them, 32 bits at a time into a 64-bit
// total that cannot overflow for any packet, folded to 16 bits and put in
// network order once per piece. A piece's odd last byte is the high byte of a
// word padded with zero; a piece that starts at an odd offset has every byte in
// the other half of its word, so its folded sum is swapped.

namespace {
std::uint64_t halves(std::uint64_t word) {
    return (word & 0xffffffffu) + (word >> 32);
}
}  // namespace

void Checksum::add_piece(std::uint64_t native, std::size_t length) {
    while (native >> 16) native = (native & 0xffff) + (native >> 16);
    std::uint16_t folded = static_cast<std::uint16_t>(native);
    if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
    if (odd_) folded = std::byteswap(folded);
    sum_ += folded;
    odd_ = odd_ != ((length & 1) != 0);
}

void Checksum::add(std::span<const std::byte> data) {
    const std::byte* p = data.data();
    std::size_t n = data.size();
    std::uint64_t native = 0;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        native += halves(word);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        native += halves(word);
    }
    add_piece(native, data.size());
}

void Checksum::copy_and_add(std::span<std::byte> to, std::span<const std::byte> from) {
    // One pass where a copy and a sum would read the bytes twice.
    const std::byte* p = from.data();
    std::byte* q = to.data();
    std::size_t n = std::min(to.size(), from.size());
    const std::size_t length = n;
    std::uint64_t native = 0;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        std::memcpy(q, &word, sizeof word);
        native += halves(word);
        p += 8;
        q += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        std::memcpy(q, &word, n);
        native += halves(word);
    }
    add_piece(native, length);
}

void Checksum::add(const Checksum& following) {
    std::uint64_t s = following.sum_;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    std::uint16_t folded = static_cast<std::uint16_t>(s);
    if (odd_) folded = std::byteswap(folded);
    sum_ += folded;
    odd_ = odd_ != following.odd_;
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
