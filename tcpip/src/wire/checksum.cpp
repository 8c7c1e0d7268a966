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
/// The native-order total of `n` bytes at `from`. With `kCopy`, the bytes
/// are also copied to `to` in the same pass.
template <bool kCopy>
std::uint64_t native_total(const std::byte* from, std::size_t n, std::byte* to = nullptr) {
    std::uint64_t native = 0;
    for (; n >= 8; n -= 8, from += 8) {
        std::uint64_t word;
        std::memcpy(&word, from, sizeof word);
        if constexpr (kCopy) {
            std::memcpy(to, &word, sizeof word);
            to += sizeof word;
        }
        native += (word & 0xffffffffu) + (word >> 32);
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, from, n);
        if constexpr (kCopy) std::memcpy(to, &word, n);
        native += (word & 0xffffffffu) + (word >> 32);
    }
    return native;
}

std::uint16_t fold(std::uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

std::uint16_t network_order(std::uint16_t native) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(native);
    return native;
}
}  // namespace

void Checksum::add_folded(std::uint16_t sum, bool odd_length) {
    sum_ += odd_ ? std::byteswap(sum) : sum;
    odd_ = odd_ != odd_length;
}

void Checksum::add(std::span<const std::byte> data) {
    add_folded(network_order(fold(native_total<false>(data.data(), data.size()))),
               data.size() % 2 != 0);
}

void Checksum::copy_and_add(std::span<std::byte> to, std::span<const std::byte> from) {
    // One pass where a copy and a sum would read the bytes twice.
    const std::size_t n = std::min(to.size(), from.size());
    add_folded(network_order(fold(native_total<true>(from.data(), n, to.data()))), n % 2 != 0);
}

void Checksum::add(const Checksum& following) {
    add_folded(fold(following.sum_), following.odd_);
}

void Checksum::add_address(const Ipv4Address& a) {
    add(std::as_bytes(std::span{a.bytes}));
}

std::uint16_t Checksum::finish() const {
    return static_cast<std::uint16_t>(~fold(sum_) & 0xffff);
}

std::uint16_t internet_checksum(std::span<const std::byte> data) {
    Checksum c;
    c.add(data);
    return c.finish();
}

Checksum pseudo_header_sum(const Ipv4Address& source, const Ipv4Address& destination,
                           std::uint8_t protocol, std::size_t length) {
    Checksum c;
    c.add_address(source);
    c.add_address(destination);
    c.add16(protocol);
    c.add16(static_cast<std::uint16_t>(length));
    return c;
}

std::uint16_t transport_checksum(const Ipv4Address& source, const Ipv4Address& destination,
                                 std::uint8_t protocol, std::span<const std::byte> segment) {
    Checksum c = pseudo_header_sum(source, destination, protocol, segment.size());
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
