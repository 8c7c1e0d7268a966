#pragma once

// A connection's state of the timestamps option (RFC 7323).
#include <cstdint>
#include <optional>

namespace tcpip::tcp {

struct Timestamps {
    /// Both sides agreed to them in the handshake.
    bool enabled = false;
    /// TS.Recent: the peer's timestamp to echo.
    std::uint32_t recent = 0;
    /// Last.ACK.sent: the acknowledgement number we last sent.
    std::uint32_t last_ack_sent = 0;
    /// Added to the stack's millisecond clock for this connection's
    /// timestamps.
    std::uint32_t offset = 0;
    /// The timestamp of our first SYN: no echo of ours is older.
    std::optional<std::uint32_t> first_sent;
    /// Our timestamp at the latest retransmission timeout. An echo older
    /// than it may come from an acknowledgement sent in answer to a segment
    /// before the timeout whose own acknowledgement was lost: it measures
    /// the outage, not the path, and gives no round-trip sample.
    std::optional<std::uint32_t> timed_out_at;
};

}  // namespace tcpip::tcp
