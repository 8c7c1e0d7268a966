#pragma once

// Whether a segment arriving in a synchronized state is taken, and if not,
// what answers it. The checks run in RFC 7323's order (5.3): PAWS (R1), the
// window (RFC 9293 3.10.7.4), then the RST bit and the SYN bit (RFC 5961
// sections 3 and 4), the ACK bit and RFC 5961's range for the
// acknowledgement (section 5). Whatever a segment that fails them carries is
// never taken: not its timestamp, not its data.
#include <cstdint>
#include <optional>

#include "wire/tcp_header.hpp"

namespace tcpip::tcp {

/// The fields of an inbound segment the checks read.
struct InboundSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    /// Payload plus one each for SYN and FIN.
    std::uint32_t sequence_length = 0;
    std::uint8_t flags = 0;
    /// Its timestamp's value (TSval), if it carries the option.
    std::optional<std::uint32_t> timestamp;

    static InboundSegment of(const wire::TcpSegment& seg);
    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

/// What the connection knows that the checks compare against.
struct AcceptanceState {
    std::uint32_t rcv_nxt = 0;
    /// The receive window: the room free in the receive buffer.
    std::uint32_t rcv_wnd = 0;
    /// The largest window ever advertised.
    std::uint32_t max_rcv_wnd = 0;
    std::uint32_t snd_una = 0;
    std::uint32_t snd_max = 0;
    /// The largest window the peer ever offered.
    std::uint32_t max_snd_wnd = 0;
    bool timestamps = false;
    std::uint32_t ts_recent = 0;
    /// SYN-RECEIVED: the acknowledgement is judged with the handshake's.
    bool syn_received = false;
};

enum class Acceptance {
    take,            ///< passed every check: TS.Recent updated (R3), then processed
    drop,            ///< dropped without an answer
    acknowledge,     ///< dropped and answered with an acknowledgement
    echo_duplicate,  ///< a retransmission of data already taken: its timestamp is echoed, then
                     ///< acknowledged
    challenge,       ///< dropped and answered with a challenge acknowledgement (RFC 5961)
    reset,           ///< an exact reset: the connection is reset
};

/// A segment within the window: for one without data, its start; for one
/// with, any part of it, and a segment starting at rcv.nxt even into a closed
/// window, so that its acknowledgement and FIN are seen.
bool in_window(const InboundSegment& seg, std::uint32_t rcv_nxt, std::uint32_t rcv_wnd);

/// The verdict on `seg`, arriving in a synchronized state.
Acceptance classify(const InboundSegment& seg, const AcceptanceState& state);

}  // namespace tcpip::tcp
