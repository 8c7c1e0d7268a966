#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tcpip/address.hpp"

namespace tcpip {

inline std::uint32_t address_word(const Ipv4Address& a) {
    return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
           (std::uint32_t{a.bytes[2]} << 8) | std::uint32_t{a.bytes[3]};
}

/// The four values that name one TCP connection.
struct FlowKey {
    std::uint32_t local_address = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const {
        std::uint64_t v = (std::uint64_t{k.local_address} << 32) ^ k.remote_address;
        v ^= (std::uint64_t{k.local_port} << 16 | k.remote_port) * 0x9e3779b97f4a7c15ull;
        v ^= v >> 29;
        return std::hash<std::uint64_t>{}(v * 0xbf58476d1ce4e5b9ull);
    }
};

}  // namespace tcpip
