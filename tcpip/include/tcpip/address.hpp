#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tcpip {

using NicId = std::uint32_t;

struct Ipv4Address {
    std::array<std::uint8_t, 4> bytes{};
    friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
    std::string to_string() const;
};

/// An address on the stack: interface, IPv4 address, port.
struct FullAddress {
    NicId nic = 0;
    Ipv4Address address;
    std::uint16_t port = 0;
    friend bool operator==(const FullAddress&, const FullAddress&) = default;
};

}  // namespace tcpip
