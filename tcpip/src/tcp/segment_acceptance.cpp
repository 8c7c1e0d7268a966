#include "tcp/segment_acceptance.hpp"

#include <algorithm>

#include "tcp/seq.hpp"

namespace tcpip::tcp {

using namespace wire::tcp_flags;

InboundSegment InboundSegment::of(const wire::TcpSegment& seg) {
    const auto& ts = seg.options().timestamps;
    return InboundSegment{seg.seq(), seg.ack(), seg.sequence_length(), seg.flags(),
                          ts ? std::optional(ts->value) : std::nullopt};
}

bool in_window(const InboundSegment& seg, std::uint32_t rcv_nxt, std::uint32_t rcv_wnd) {
    const std::uint32_t len = seg.sequence_length;
    const std::uint32_t seq = seg.seq;
    if (len == 0) {
        if (rcv_wnd == 0) return seq == rcv_nxt;
        return seq_le(rcv_nxt, seq) && seq_lt(seq, rcv_nxt + rcv_wnd);
    }
    // Data that does not fit is cut later.
    return seq_lt(seq, rcv_nxt + std::max<std::uint32_t>(rcv_wnd, 1)) && seq_gt(seq + len, rcv_nxt);
}

Acceptance classify(const InboundSegment& seg, const AcceptanceState& s) {
    if (s.timestamps && seg.timestamp && !seg.has(rst) && seq_lt(*seg.timestamp, s.ts_recent)) {
        return Acceptance::acknowledge;  // PAWS: an old duplicate.
    }
    if (!in_window(seg, s.rcv_nxt, s.rcv_wnd)) {
        if (seg.has(rst)) return Acceptance::drop;
        if (seg.has(syn)) return Acceptance::challenge;
        // A retransmission of data already taken is answered with its own
        // timestamp: after an outage, the peer must not measure the whole
        // silence before it as one round trip. Only from within the largest
        // window advertised, so that a segment from anywhere in the sequence
        // space cannot set the echo.
        const std::uint32_t end = seg.seq + seg.sequence_length;
        if (seq_le(end, s.rcv_nxt) && seq_ge(seg.seq, s.rcv_nxt - s.max_rcv_wnd)) {
            return Acceptance::echo_duplicate;
        }
        return Acceptance::acknowledge;
    }
    if (seg.has(rst)) {
        // In the window but not exact: challenged.
        return seg.seq == s.rcv_nxt ? Acceptance::reset : Acceptance::challenge;
    }
    if (seg.has(syn)) return Acceptance::challenge;
    if (!seg.has(ack)) return Acceptance::drop;
    // RFC 5961 section 5: SND.UNA - MAX.SND.WND <= SEG.ACK <= SND.MAX.
    const bool ack_in_range =
        seq_ge(seg.ack, s.snd_una - s.max_snd_wnd) && seq_le(seg.ack, s.snd_max);
    if (!s.syn_received && !ack_in_range) return Acceptance::challenge;
    return Acceptance::take;
}

}  // namespace tcpip::tcp
