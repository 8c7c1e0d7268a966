#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace testkit {

/// Field readers for IPv4 packets seen on the wire in tests. They expect a
/// well-formed header; callers check ipv4_header_length() first.
inline std::uint8_t byte_at(std::span<const std::byte> p, std::size_t i) {
    return std::to_integer<std::uint8_t>(p[i]);
}
inline std::uint16_t be16_at(std::span<const std::byte> p, std::size_t i) {
    return static_cast<std::uint16_t>(byte_at(p, i) << 8 | byte_at(p, i + 1));
}
inline std::uint32_t be32_at(std::span<const std::byte> p, std::size_t i) {
    return std::uint32_t{be16_at(p, i)} << 16 | be16_at(p, i + 2);
}

/// The IPv4 header length in bytes, or 0 when `p` is not an IPv4 packet.
inline std::size_t ipv4_header_length(std::span<const std::byte> p) {
    if (p.size() < 20 || (byte_at(p, 0) >> 4) != 4) return 0;
    const std::size_t length = static_cast<std::size_t>(byte_at(p, 0) & 0x0fu) * 4;
    return length >= 20 && length <= p.size() ? length : 0;
}
inline std::uint8_t ipv4_ttl(std::span<const std::byte> p) {
    return byte_at(p, 8);
}
inline std::uint8_t ipv4_protocol(std::span<const std::byte> p) {
    return byte_at(p, 9);
}
inline bool ipv4_dont_fragment(std::span<const std::byte> p) {
    return (byte_at(p, 6) & 0x40) != 0;
}
inline std::uint32_t ipv4_destination(std::span<const std::byte> p) {
    return be32_at(p, 16);
}

constexpr std::uint8_t protocol_icmp = 1;
constexpr std::uint8_t protocol_tcp = 6;
constexpr std::uint8_t protocol_udp = 17;

/// The TCP segment inside an IPv4 packet (empty when it carries none).
inline std::span<const std::byte> tcp_segment(std::span<const std::byte> p) {
    const std::size_t ihl = ipv4_header_length(p);
    if (ihl == 0 || ipv4_protocol(p) != protocol_tcp || p.size() < ihl + 20) return {};
    return p.subspan(ihl);
}

constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_rst = 0x04;
constexpr std::uint8_t tcp_ack = 0x10;

inline std::uint8_t tcp_flags(std::span<const std::byte> segment) {
    return byte_at(segment, 13);
}
inline std::uint16_t tcp_window(std::span<const std::byte> segment) {
    return be16_at(segment, 14);
}
inline std::span<const std::byte> tcp_options(std::span<const std::byte> segment) {
    const std::size_t offset = static_cast<std::size_t>(byte_at(segment, 12) >> 4) * 4;
    if (offset < 20 || offset > segment.size()) return {};
    return segment.subspan(20, offset - 20);
}

inline bool is_syn_only(std::span<const std::byte> packet) {
    const auto segment = tcp_segment(packet);
    return !segment.empty() && (tcp_flags(segment) & (tcp_syn | tcp_ack)) == tcp_syn;
}

}  // namespace testkit
