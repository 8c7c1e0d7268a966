// The verdict on a segment arriving in a synchronized state, as a table:
// PAWS, the window, the RST and SYN bits and the acknowledgement's range.
#include "tcp/segment_acceptance.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace wire::tcp_flags;

// Checks classify() and in_window() as pure decisions on a segment and a receiver's state. state()
// and segment() build a pair that passes every check, and each table row changes what it needs to
// reach one verdict. Rows that break two rules at once show which check comes first. The last test
// repeats the window test with sequence numbers that wrap past zero.
constexpr std::uint32_t kNxt = 10'000;
constexpr std::uint32_t kUna = 50'000;

// The window covers 10000 up to but not including 14000, and acknowledgements are acceptable from
// 44000 (snd_una less max_snd_wnd) to 53000 (snd_max). max_rcv_wnd is twice the current window, so
// the rows can tell a recent duplicate from an old one.
AcceptanceState state() {
    return AcceptanceState{
        .rcv_nxt = kNxt,
        .rcv_wnd = 4'000,
        .max_rcv_wnd = 8'000,
        .snd_una = kUna,
        .snd_max = kUna + 3'000,
        .max_snd_wnd = 6'000,
        .timestamps = true,
        .ts_recent = 700,
        .syn_received = false,
    };
}

// The defaults acknowledge exactly snd_una and carry a timestamp equal to ts_recent, both
// acceptable, so a row spells them out only to test them. The parameters are not in the order of
// the InboundSegment fields, which are filled by position.
InboundSegment segment(std::uint32_t seq, std::uint32_t length, std::uint8_t flags,
                       std::uint32_t ack_no = kUna, std::optional<std::uint32_t> ts = 700) {
    return InboundSegment{seq, ack_no, length, flags, ts};
}

TEST(SegmentAcceptance, ClassifiesEachCheckInOrder) {
    struct Case {
        const char* name;
        InboundSegment seg;
        Acceptance verdict;
        // Rows that leave out the last two members get an established connection with an open
        // window.
        bool syn_received = false;
        std::uint32_t rcv_wnd = 4'000;
    };
    // The SYN with an old timestamp lies in the window, yet gets an acknowledgement and not a
    // challenge, so the timestamp is judged before the SYN bit. Of the segments taken already,
    // 8000 to 9000 lies within the largest window behind rcv.nxt and is a duplicate to echo, while
    // 1000 to 2000 is too old for that.
    const Case cases[] = {
        {"in order", segment(kNxt, 1000, ack), Acceptance::take},
        {"bare ack at rcv.nxt", segment(kNxt, 0, ack), Acceptance::take},
        {"ahead, within the window", segment(kNxt + 3000, 1000, ack), Acceptance::take},
        {"overlapping rcv.nxt", segment(kNxt - 500, 1000, ack), Acceptance::take},
        {"a newer timestamp", segment(kNxt, 1000, ack, kUna, 701), Acceptance::take},
        {"no timestamp", segment(kNxt, 1000, ack, kUna, std::nullopt), Acceptance::take},
        // PAWS (RFC 7323 R1), before anything else; a reset is exempt.
        {"an older timestamp", segment(kNxt, 1000, ack, kUna, 699), Acceptance::acknowledge},
        {"an old timestamp on a SYN", segment(kNxt, 1, syn, kUna, 1), Acceptance::acknowledge},
        {"an exact reset with an old timestamp", segment(kNxt, 0, rst, kUna, 1), Acceptance::reset},
        // Outside the window.
        {"past the window", segment(kNxt + 4000, 1000, ack), Acceptance::acknowledge},
        {"a bare ack past the window", segment(kNxt + 4000, 0, ack), Acceptance::acknowledge},
        {"taken already, within the largest window", segment(kNxt - 2000, 1000, ack),
         Acceptance::echo_duplicate},
        {"taken already, ending at rcv.nxt", segment(kNxt - 1000, 1000, ack),
         Acceptance::echo_duplicate},
        {"taken already, older than the largest window", segment(kNxt - 9000, 1000, ack),
         Acceptance::acknowledge},
        {"a reset outside", segment(kNxt + 5000, 0, rst), Acceptance::drop},
        {"a SYN outside", segment(kNxt + 5000, 1, syn), Acceptance::challenge},
        // The RST and SYN bits (RFC 5961 3, 4).
        {"an exact reset", segment(kNxt, 0, rst | ack), Acceptance::reset},
        {"a reset in the window, not exact", segment(kNxt + 1, 0, rst), Acceptance::challenge},
        {"a SYN in the window", segment(kNxt, 1, syn | ack), Acceptance::challenge},
        {"no ACK bit", segment(kNxt, 1000, psh), Acceptance::drop},
        // The acknowledgement's range (RFC 5961 5).
        {"acks snd.max", segment(kNxt, 0, ack, kUna + 3000), Acceptance::take},
        {"acks past snd.max", segment(kNxt, 0, ack, kUna + 3001), Acceptance::challenge},
        {"acks una - max.snd.wnd", segment(kNxt, 0, ack, kUna - 6000), Acceptance::take},
        {"acks below una - max.snd.wnd", segment(kNxt, 0, ack, kUna - 6001), Acceptance::challenge},
        {"in SYN-RECEIVED the handshake judges it", segment(kNxt, 0, ack, kUna + 9000),
         Acceptance::take, true},
        // A closed window.
        {"closed window: a bare ack at rcv.nxt", segment(kNxt, 0, ack), Acceptance::take, false, 0},
        {"closed window: data at rcv.nxt", segment(kNxt, 1000, ack), Acceptance::take, false, 0},
        {"closed window: a bare ack ahead", segment(kNxt + 1, 0, ack), Acceptance::acknowledge,
         false, 0},
        {"closed window: data ahead", segment(kNxt + 1, 1000, ack), Acceptance::acknowledge, false,
         0},
    };
    for (const auto& c : cases) {
        // A fresh state for each row keeps one row's closed window or SYN-RECEIVED flag out of the
        // next.
        AcceptanceState s = state();
        s.syn_received = c.syn_received;
        s.rcv_wnd = c.rcv_wnd;
        EXPECT_EQ(classify(c.seg, s), c.verdict) << c.name;
    }
}

TEST(SegmentAcceptance, WithoutTimestampsNoSegmentFailsPaws) {
    AcceptanceState s = state();
    s.timestamps = false;
    // Timestamp 1 is far older than the 700 kept, and would be refused if timestamps were in use.
    EXPECT_EQ(classify(segment(kNxt, 1000, ack, kUna, 1), s), Acceptance::take);
}

TEST(SegmentAcceptance, TheWindowTestHoldsAcrossTheWrap) {
    // 1024 below the wrap, so the 4000-byte window runs on to 2976 and a plain comparison of
    // sequence numbers would misjudge it.
    constexpr std::uint32_t nxt = 0xffff'fc00;
    struct Case {
        std::uint32_t seq;
        std::uint32_t length;
        bool inside;
    };
    // One byte inside is enough: 200 bytes from nxt - 100 reach past nxt and count, 100 bytes end
    // just at nxt and don't. At the far edge nxt + 3999 is the last number inside, even if the
    // data runs beyond it.
    const Case cases[] = {
        {nxt, 0, true},           {nxt + 2000, 0, true},     {nxt + 4000, 0, false},
        {nxt - 1, 0, false},      {nxt - 100, 200, true},    {nxt - 100, 100, false},
        {nxt + 3999, 1000, true}, {nxt + 4000, 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_window(InboundSegment{c.seq, 0, c.length, ack, std::nullopt}, nxt, 4000),
                  c.inside)
            << c.seq - nxt << "+" << c.length;
    }
}

}  // namespace
}  // namespace tcpip::tcp
