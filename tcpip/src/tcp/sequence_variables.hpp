#pragma once

// The send and receive sequence variables (RFC 9293 section 3.3.1).
#include <cstdint>

#include "tcp/seq.hpp"

namespace tcpip::tcp {

struct SendSequence {
    std::uint32_t iss = 0;
    /// Oldest unacknowledged.
    std::uint32_t una = 0;
    /// Next to send (rewound by a timeout).
    std::uint32_t nxt = 0;
    /// Highest sent so far, plus one.
    std::uint32_t max = 0;
    /// One past the last byte the user queued (the send buffer holds the
    /// bytes from una, after the SYN, to end).
    std::uint32_t end = 0;
    /// The segment's sequence and acknowledgement numbers of the last
    /// window update.
    std::uint32_t wl1 = 0;
    std::uint32_t wl2 = 0;
    std::uint32_t wnd = 0;
    /// The largest window the peer ever offered.
    std::uint32_t max_wnd = 0;
    std::uint8_t wscale = 0;
    /// The user ended the stream: a FIN follows the byte before end.
    bool fin_queued = false;

    static SendSequence starting_at(std::uint32_t iss) {
        return SendSequence{.iss = iss, .una = iss, .nxt = iss, .max = iss, .end = iss + 1};
    }
    std::uint32_t flight() const { return nxt - una; }
    /// Queued bytes not sent yet (from nxt).
    std::uint32_t unsent() const { return seq_lt(nxt, end) ? end - nxt : 0; }
};

struct ReceiveSequence {
    std::uint32_t irs = 0;
    /// Next expected.
    std::uint32_t nxt = 0;
    /// The right edge of the window last advertised.
    std::uint32_t adv = 0;
    /// The largest window ever advertised.
    std::uint32_t max_wnd = 0;
    std::uint8_t wscale = 0;
    /// The peer's FIN arrived (it took the number before nxt).
    bool fin_received = false;

    /// What is left of the window last advertised.
    std::uint32_t advertised() const { return seq_gt(adv, nxt) ? adv - nxt : 0; }
};

}  // namespace tcpip::tcp
