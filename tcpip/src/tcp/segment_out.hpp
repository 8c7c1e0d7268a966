#pragma once

// A segment a connection sends, as a description: the stack builds the IPv4
// and TCP headers from it and copies the payload, once, from the view into
// the send buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tcpip/address.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip::tcp {

struct SegmentOut {
    FullAddress local;
    FullAddress remote;
    std::uint8_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    /// The window field as sent (already scaled down).
    std::uint16_t window = 0;
    /// A SYN's options; none on any other segment.
    std::optional<wire::SynOptions> syn_options;
    /// The timestamps option of a segment that is not a SYN.
    std::optional<wire::TcpTimestamps> timestamps;
    /// The payload: one or two pieces of the send buffer, in order.
    std::array<std::span<const std::byte>, 2> payload{};

    std::size_t payload_length() const { return payload[0].size() + payload[1].size(); }
};

}  // namespace tcpip::tcp
