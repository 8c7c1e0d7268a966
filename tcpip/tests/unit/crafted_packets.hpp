/*
 * Builds packets from the inside out: a TCP segment or ICMP message is laid out in a zeroed buffer
 * and checksummed, and `ipv4` then puts a header in front of it. The put and get helpers work in
 * network byte order at plain byte offsets, so the numbers in the builders are header offsets.
 * Each checksum is written last over the bytes it covers, while its own field is still zero. None
 * of the readers checks lengths, so callers must pass buffers long enough for the offsets they
 * read.
 */
#pragma once

// Hand-built IPv4, ICMP and TCP packets for feeding a stack, and byte-level
// readers for checking what it sends. Independent of the stack's own wire code.

#include <cstdint>
#include <span>
#include <vector>

#include "tcpip/address.hpp"
#include "testkit/checksum.hpp"

namespace tcpip::testing {

using Bytes = std::vector<std::byte>;

inline std::uint16_t get16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) |
                                      std::to_integer<unsigned>(b[at + 1]));
}
inline std::uint32_t get32(std::span<const std::byte> b, std::size_t at) {
    return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::byte>(v >> 8);
    b[at + 1] = static_cast<std::byte>(v & 0xff);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v & 0xffff));
}
inline std::uint8_t get8(std::span<const std::byte> b, std::size_t at) {
    return std::to_integer<std::uint8_t>(b[at]);
}

/// The Internet checksum from `start`; 0 when a block including its checksum is valid.
inline std::uint16_t ones_sum(std::span<const std::byte> b, std::uint32_t start = 0) {
    return testkit::internet_checksum(b, start);
}

inline std::uint32_t pseudo_sum(const Ipv4Address& s, const Ipv4Address& d, std::uint8_t proto,
                                std::size_t length) {
    return (std::uint32_t{s.bytes[0]} << 8 | s.bytes[1]) +
           (std::uint32_t{s.bytes[2]} << 8 | s.bytes[3]) +
           (std::uint32_t{d.bytes[0]} << 8 | d.bytes[1]) +
           (std::uint32_t{d.bytes[2]} << 8 | d.bytes[3]) + proto +
           static_cast<std::uint32_t>(length);
}

struct IpFields {
    std::uint8_t tos = 0;
    std::uint16_t id = 0x4242;
    bool dont_fragment = false;
    std::uint8_t ttl = 64;
    Bytes options;  // a multiple of four bytes
};

inline Bytes ipv4(const Ipv4Address& src, const Ipv4Address& dst, std::uint8_t proto,
                  std::span<const std::byte> payload, const IpFields& f = {}) {
    const std::size_t header = 20 + f.options.size();
    Bytes p(header + payload.size());
    // Version 4 in the high nibble, header length in 32-bit words in the low one: no options gives
    // 20 / 4 = 5, so 0x45, and four bytes of options give 0x46.
    p[0] = static_cast<std::byte>(0x40 | (header / 4));
    p[1] = std::byte{f.tos};
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, f.id);
    put16(p, 6, f.dont_fragment ? 0x4000 : 0);
    p[8] = std::byte{f.ttl};
    p[9] = std::byte{proto};
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = std::byte{src.bytes[i]};
        p[16 + i] = std::byte{dst.bytes[i]};
    }
    std::copy(f.options.begin(), f.options.end(), p.begin() + 20);
    // Covers the header alone, so the options must already be in place; the payload carries its
    // own checksum.
    put16(p, 10, ones_sum(std::span(p).first(header)));
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
    return p;
}

inline Bytes icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::size_t data) {
    Bytes m(8 + data);
    m[0] = std::byte{type};
    put16(m, 4, id);
    put16(m, 6, seq);
    // The cast keeps the low eight bits, so the pattern repeats after 256 bytes.
    for (std::size_t i = 0; i < data; ++i) m[8 + i] = static_cast<std::byte>(i * 7);
    put16(m, 2, ones_sum(m));
    return m;
}

// `options` must be padded to a multiple of four bytes by the caller, since the header length is
// sent in 32-bit words.
struct TcpFields {
    std::uint16_t source_port = 40000;
    std::uint16_t destination_port = 80;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 65535;
    Bytes options;
    Bytes payload;
};

/// A segment from port 40000 to port 80.
inline TcpFields segment(std::uint32_t seq, std::uint8_t flags, std::uint32_t ack = 0,
                         std::size_t payload = 0, Bytes options = {}) {
    TcpFields f;
    f.seq = seq;
    f.ack = ack;
    f.flags = flags;
    // `payload` is a count here: that many zero bytes.
    f.payload = Bytes(payload);
    f.options = std::move(options);
    return f;
}

inline Bytes tcp_packet(const Ipv4Address& src, const Ipv4Address& dst, const TcpFields& f) {
    const std::size_t header = 20 + f.options.size();
    Bytes s(header + f.payload.size());
    put16(s, 0, f.source_port);
    put16(s, 2, f.destination_port);
    put32(s, 4, f.seq);
    put32(s, 8, f.ack);
    // The data offset sits in the high nibble: 12 bytes of options make a 32-byte header, 8 words,
    // so 0x80.
    s[12] = static_cast<std::byte>((header / 4) << 4);
    s[13] = std::byte{f.flags};
    put16(s, 14, f.window);
    std::copy(f.options.begin(), f.options.end(), s.begin() + 20);
    std::copy(f.payload.begin(), f.payload.end(), s.begin() + static_cast<std::ptrdiff_t>(header));
    // The TCP checksum also covers the addresses, so the same segment needs a new one for another
    // source or destination. The length passed is header plus payload.
    put16(s, 16, ones_sum(s, pseudo_sum(src, dst, 6, s.size())));
    return ipv4(src, dst, 6, s);
}

inline Ipv4Address source_of(std::span<const std::byte> p) {
    return Ipv4Address{{get8(p, 12), get8(p, 13), get8(p, 14), get8(p, 15)}};
}
inline Ipv4Address destination_of(std::span<const std::byte> p) {
    return Ipv4Address{{get8(p, 16), get8(p, 17), get8(p, 18), get8(p, 19)}};
}
// Masks off the version and turns words into bytes: 0x45 gives 20, where the transport header
// starts.
inline std::size_t header_length_of(std::span<const std::byte> p) {
    return std::size_t{get8(p, 0) & 0x0fu} * 4;
}

}  // namespace tcpip::testing
