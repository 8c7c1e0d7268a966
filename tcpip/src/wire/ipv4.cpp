#include "wire/ipv4.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tcpip::wire {

std::optional<Ipv4Packet> Ipv4Packet::parse(std::span<const std::byte> bytes) {
    if (bytes.size() < kIpv4HeaderSize) return std::nullopt;
    const std::uint8_t vihl = load_u8(bytes.data());
    if ((vihl >> 4) != 4) return std::nullopt;
    const std::size_t ihl = std::size_t{vihl & 0x0fu} * 4;
    if (ihl < kIpv4HeaderSize) return std::nullopt;
    const std::size_t total = load_be16(bytes.data() + 2);
    if (total < ihl || total > bytes.size()) return std::nullopt;
    if (internet_checksum(bytes.first(ihl)) != 0) return std::nullopt;
    return Ipv4Packet(bytes.first(total), ihl);
}

std::uint8_t Ipv4Packet::tos() const {
    return load_u8(bytes_.data() + 1);
}
std::uint16_t Ipv4Packet::identification() const {
    return load_be16(bytes_.data() + 4);
}
bool Ipv4Packet::more_fragments() const {
    return (load_u8(bytes_.data() + 6) & 0x20) != 0;
}
std::uint16_t Ipv4Packet::fragment_offset() const {
    return static_cast<std::uint16_t>(load_be16(bytes_.data() + 6) & 0x1fff);
}
std::uint8_t Ipv4Packet::ttl() const {
    return load_u8(bytes_.data() + 8);
}
std::uint8_t Ipv4Packet::protocol() const {
    return load_u8(bytes_.data() + 9);
}

Ipv4Address Ipv4Packet::source() const {
    Ipv4Address a;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes_.data() + 12), 4, a.bytes.begin());
    return a;
}

Ipv4Address Ipv4Packet::destination() const {
    Ipv4Address a;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes_.data() + 16), 4, a.bytes.begin());
    return a;
}

void write_ipv4_header(std::span<std::byte> out, const Ipv4Address& source,
                       const Ipv4Address& destination, std::uint8_t protocol,
                       std::uint16_t total_length, std::uint16_t identification) {
    std::byte* p = out.data();
    p[0] = std::byte{0x45};
    p[1] = std::byte{0};
    store_be16(p + 2, total_length);
    store_be16(p + 4, identification);
    store_be16(p + 6, 0);
    p[8] = std::byte{kDefaultTtl};
    p[9] = std::byte{protocol};
    store_be16(p + 10, 0);
    std::copy_n(reinterpret_cast<const std::byte*>(source.bytes.data()), 4, p + 12);
    std::copy_n(reinterpret_cast<const std::byte*>(destination.bytes.data()), 4, p + 16);
    store_be16(p + 10, internet_checksum(out.first(kIpv4HeaderSize)));
}

bool is_loopback(const Ipv4Address& a) {
    return a.bytes[0] == 127;
}
bool is_multicast(const Ipv4Address& a) {
    return (a.bytes[0] & 0xf0) == 0xe0;
}
bool is_limited_broadcast(const Ipv4Address& a) {
    return a == Ipv4Address{{255, 255, 255, 255}};
}

}  // namespace tcpip::wire
