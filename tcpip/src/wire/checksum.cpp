#include "wire/checksum.hpp"

#include "wire/bytes.hpp"

namespace tcpip::wire {

void Checksum::add(std::span<const std::byte> data) {
    const std::byte* p = data.data();
    std::size_t n = data.size();
    std::uint64_t sum = sum_;
    while (n >= 8) {
        sum += load_be32(p);
        sum += load_be32(p + 4);
        p += 8;
        n -= 8;
    }
    while (n >= 2) {
        sum += load_be16(p);
        p += 2;
        n -= 2;
    }
    if (n == 1) sum += std::uint64_t{load_u8(p)} << 8;
    sum_ = sum;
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
