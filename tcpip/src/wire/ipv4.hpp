#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tcpip/address.hpp"

namespace tcpip::wire {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoIgmp = 2;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::uint8_t kDefaultTtl = 64;

/// A checked view of one IPv4 datagram. `parse` validates version, header
/// length, total length and header checksum once; the accessors then read
/// fields without further checks. Bytes past the total length are ignored.
class Ipv4Packet {
  public:
    static std::optional<Ipv4Packet> parse(std::span<const std::byte> bytes);

    std::size_t header_length() const { return header_length_; }
    std::size_t total_length() const { return bytes_.size(); }
    std::uint8_t tos() const;
    std::uint16_t identification() const;
    bool more_fragments() const;
    std::uint16_t fragment_offset() const;
    std::uint8_t ttl() const;
    std::uint8_t protocol() const;
    Ipv4Address source() const;
    Ipv4Address destination() const;

    std::span<const std::byte> bytes() const { return bytes_; }
    std::span<const std::byte> header() const { return bytes_.first(header_length_); }
    std::span<const std::byte> payload() const { return bytes_.subspan(header_length_); }

  private:
    Ipv4Packet(std::span<const std::byte> bytes, std::size_t header_length)
        : bytes_(bytes), header_length_(header_length) {}
    std::span<const std::byte> bytes_;
    std::size_t header_length_;
};

/// Writes a 20-byte header without options: TTL 64, TOS 0, DF clear.
void write_ipv4_header(std::span<std::byte> out, const Ipv4Address& source,
                       const Ipv4Address& destination, std::uint8_t protocol,
                       std::uint16_t total_length, std::uint16_t identification);

/// Address classes the host rules need.
bool is_loopback(const Ipv4Address& a);
bool is_multicast(const Ipv4Address& a);
bool is_limited_broadcast(const Ipv4Address& a);

}  // namespace tcpip::wire
