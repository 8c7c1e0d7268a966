#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tcpip/address.hpp"
#include "wire/ipv4.hpp"

namespace tcpip::wire {

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpDestinationUnreachable = 3;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpCodeProtocolUnreachable = 2;
inline constexpr std::size_t kIcmpHeaderSize = 8;
/// Largest ICMP error datagram, IP header included.
inline constexpr std::size_t kIcmpErrorMaxDatagram = 576;

/// A checked view of one ICMP message (length and checksum verified).
class IcmpMessage {
  public:
    static std::optional<IcmpMessage> parse(std::span<const std::byte> bytes);
    std::uint8_t type() const;
    std::uint8_t code() const;

  private:
    explicit IcmpMessage(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::span<const std::byte> bytes_;
};

/// Echo reply to `request` (whose payload is an echo request): the request's
/// IP header with addresses swapped (source `from`), TTL 64, the rest kept.
/// `out` needs request.total_length() bytes. Returns the datagram length.
std::size_t build_echo_reply(std::span<std::byte> out, const Ipv4Packet& request,
                             const Ipv4Address& from);

/// Destination unreachable, protocol unreachable, quoting as much of
/// `offending` as fits in 576 bytes. `out` needs 576 bytes. Returns the length.
std::size_t build_protocol_unreachable(std::span<std::byte> out, const Ipv4Packet& offending,
                                       const Ipv4Address& from, std::uint16_t identification);

}  // namespace tcpip::wire
