#pragma once

// A new outgoing connection on a four-tuple still held in TIME-WAIT (the
// reasoning of RFC 6191, on the side that opens; RFC 7323 section 5).
//
// TIME-WAIT lasts twice the segment lifetime so that no segment of the old
// connection still on the way is taken for one of a new connection with the
// same four numbers. Under a burst of short connections to one destination
// the records hold every source port for that long, and dials fail.
// Timestamps tell the two connections' segments apart sooner, provided the
// new connection numbers everything above the old one:
//
//   timestamps  its TSvals lie above every TSval the old connection sent,
//               so the peer's PAWS drops the old connection's duplicates
//               as soon as the new one's first segment set its TS.Recent
//               (and ours drops the peer's, whose clock moved on too);
//   sequence    its initial sequence number lies above the old one's
//               snd.max, so nothing the old connection sent falls in the
//               window the peer opens for the new one, and no acknowledgement
//               the peer sent the old one acknowledges anything of the new.
//
// Without timestamps only the sequence numbers would remain, and they say
// nothing about the peer's old segments: the record is kept to its end.
//
// The stack's TSvals are its millisecond clock plus a connection's offset,
// so every TSval the old connection sent is at most the clock now plus its
// offset: the new one's offset only has to be above the old one's.

#include <cstdint>
#include <optional>

#include "tcp/seq.hpp"

namespace tcpip::tcp {

/// What a TIME-WAIT record tells a connection that would take its four-tuple.
struct TimeWaitRecord {
    /// Both sides sent timestamps.
    bool timestamps = false;
    /// One past the highest sequence number the old connection sent (its FIN).
    std::uint32_t snd_max = 0;
    /// Its TSvals were the stack's millisecond clock plus this.
    std::uint32_t ts_offset = 0;
};

/// Where a connection's numbers start.
struct Numbering {
    std::uint32_t iss = 0;
    std::uint32_t ts_offset = 0;
    friend bool operator==(const Numbering&, const Numbering&) = default;
};

/// How far above the old snd.max an initial sequence number that was not
/// above it is put: the largest window a SYN can offer, so that even an
/// acknowledgement the peer sent near the old connection's end lies below
/// what the new one may see acknowledged.
inline constexpr std::uint32_t kTimeWaitSequenceGap = 0x10000;

/// The numbering of a new connection on `old`'s four-tuple, from the one it
/// would have had (`proposed`); none when the record may not be taken over.
inline std::optional<Numbering> numbering_over_time_wait(const TimeWaitRecord& old,
                                                         Numbering proposed) {
    if (!old.timestamps) return std::nullopt;
    Numbering next = proposed;
    if (!seq_gt(next.iss, old.snd_max)) next.iss = old.snd_max + kTimeWaitSequenceGap;
    if (!seq_gt(next.ts_offset, old.ts_offset)) next.ts_offset = old.ts_offset + 1;
    return next;
}

}  // namespace tcpip::tcp
