// How a connection comes back from silence and loss, driven by crafted
// segments from a hand-written peer.
#include <gtest/gtest.h>

#include <algorithm>

#include "crafted_connection.hpp"
#include "stack_pair.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = CraftedConnection::kPeerMss - 12;  // payload of a full segment

bool is_ack(const SentSegment& s) {
    return (s.flags & 0x10) != 0 && s.payload == 0 && (s.flags & 0x07) == 0;
}

// The timestamp the stack echoes after the peer's data, silence, and then a
// further segment: whether the echo is that segment's (fresh) or still the
// one before the silence.
struct EchoCase {
    const char* name;
    enum class Then { retransmit_acknowledged, next_in_order, above_a_hole } then;
    bool fresh;
};

class TimestampEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(TimestampEcho, AfterSilenceFollowsTheRule) {
    CraftedConnection peer;
    const std::uint32_t first = peer.peer_next();
    const std::uint32_t ack = peer.iss() + 1;
    peer.send(first, kFull, ack);
    const std::uint32_t before = peer.peer_clock();
    const auto acked =
        peer.next([&](const SentSegment& s) { return is_ack(s) && s.ack == first + kFull; });
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->tsecr, before);

    // The path was gone for 15 s; the peer's timer fires and it sends again.
    peer.advance_peer_clock(15'000);
    const std::uint32_t after = peer.peer_clock();
    std::uint32_t expected_ack = first + kFull;
    switch (GetParam().then) {
        case EchoCase::Then::retransmit_acknowledged:
            peer.send(first, kFull, ack);
            break;
        case EchoCase::Then::next_in_order:
            peer.send(first + kFull, kFull, ack, 0x18);  // PSH: a lone segment
            expected_ack = first + 2 * kFull;
            break;
        case EchoCase::Then::above_a_hole:
            peer.send(first + 2 * kFull, kFull, ack);
            break;
    }
    const auto answer =
        peer.next([&](const SentSegment& s) { return is_ack(s) && s.ack == expected_ack; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tsecr, GetParam().fresh ? after : before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimestampEcho,
                         ::testing::Values(EchoCase{"RetransmittedDuplicateIsEchoed",
                                                    EchoCase::Then::retransmit_acknowledged, true},
                                           EchoCase{"NextInOrderIsEchoed",
                                                    EchoCase::Then::next_in_order, true},
                                           EchoCase{"AboveAHoleKeepsTheEarlierEcho",
                                                    EchoCase::Then::above_a_hole, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

StackOptions backing_off() {
    StackOptions o;
    o.initial_rto = 100ms;
    o.min_rto = 100ms;
    o.max_rto = 60s;
    return o;
}

std::vector<std::byte> bytes(std::size_t n) {
    return std::vector<std::byte>(n, std::byte{0x5a});
}

TEST(PathRestored, BackedOffDataIsSentAgainAtOnceAndTimedFromTheEstimate) {
    CraftedConnection peer(backing_off());
    ASSERT_TRUE(peer.connection().write_some(bytes(3 * kFull)));
    const std::uint32_t first = peer.iss() + 1;
    const auto is_first = [&](const SentSegment& s) { return s.seq == first && s.payload > 0; };
    ASSERT_TRUE(peer.next(is_first));
    // Nothing gets through: after four timeouts (0.1 + 0.2 + 0.4 + 0.8 s)
    // the timer stands at 1.6 s.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.next(is_first, 3s));

    peer.host().stack().notify_path_restored();
    EXPECT_TRUE(peer.next(is_first, 400ms)) << "sent again at once, not 1.6 s later";
    // The next timeout runs from the estimate (0.1 s), not from 3.2 s.
    EXPECT_TRUE(peer.next(is_first, 1500ms));

    // Once acknowledged, the rest follows.
    peer.send(peer.peer_next(), 0, first + kFull);
    EXPECT_TRUE(peer.next([&](const SentSegment& s) { return s.seq == first + kFull; }));
}

TEST(PathRestored, ConnectionsWithNothingOutstandingStayQuiet) {
    CraftedConnection peer(backing_off());
    ASSERT_TRUE(peer.connection().write_some(bytes(kFull)));
    const std::uint32_t first = peer.iss() + 1;
    ASSERT_TRUE(peer.next([&](const SentSegment& s) { return s.seq == first; }));
    peer.send(peer.peer_next(), 0, first + kFull);
    peer.host().stack().notify_path_restored();
    EXPECT_TRUE(peer.collect(300ms).empty());
}

TEST(PathRestored, AnUnansweredSynIsSentAgainAtOnce) {
    StackOptions slow;
    slow.initial_rto = 5s;
    const auto clock = std::make_shared<ManualClock>();
    slow.clock = clock;
    SingleStack host(slow);
    std::stop_source cancel;
    host.stack().async_dial({1, CraftedConnection::kServer, 80}, clock->now() + 30s,
                            cancel.get_token(), [](auto) {});
    const auto syns = [&] {
        std::size_t n = 0;
        for (const Bytes& p : host.sent()) n += get8(p, 33) == 0x02 ? 1 : 0;
        return n;
    };
    ASSERT_EQ(syns(), 1u);
    clock->advance(4s);
    ASSERT_EQ(syns(), 0u) << "the timer runs for 5 s";
    host.stack().notify_path_restored();
    EXPECT_EQ(syns(), 1u) << "sent again at once, not at the timer";
    cancel.request_stop();
}

/// A connection that has sent its initial window (four segments of kFull)
/// of a longer write, none of it acknowledged yet.
struct InitialWindowSent {
    explicit InitialWindowSent(const StackOptions& options = backing_off(),
                               std::uint8_t window_scale = 0)
        : peer(options, window_scale) {
        EXPECT_TRUE(peer.connection().write_some(bytes(20 * kFull)));
        for (int i = 0; i < 4; ++i) {
            const auto s = peer.next([&](const SentSegment& x) { return x.seq == segment(i); });
            EXPECT_TRUE(s);
            if (i == 0 && s) original_tsval = s->tsval.value_or(0);
        }
    }
    std::uint32_t segment(int i) const { return first + static_cast<std::uint32_t>(i) * kFull; }
    /// The peer acknowledges `ack` with nothing new in it.
    void acknowledge(std::uint32_t ack) { peer.send(peer.peer_next(), 0, ack); }
    /// Three duplicates for the first segment: it is sent again at once.
    bool fast_retransmits() {
        for (int i = 0; i < 3; ++i) acknowledge(first);
        return sends(0, 0ms);
    }
    /// Recovery, then partial acknowledgements of the first two segments at
    /// 30 and 110 ms, each answered at once with a repair: the second repair.
    std::optional<SentSegment> repairs_two_holes() {
        if (!fast_retransmits()) return std::nullopt;
        peer.advance(30ms);
        acknowledge(segment(1));
        if (!sends(1, 0ms)) return std::nullopt;
        peer.advance(80ms);
        acknowledge(segment(2));
        return peer.next([&](const SentSegment& s) { return s.seq == segment(2) && s.payload > 0; },
                         0ms);
    }
    bool sends(int i, std::chrono::milliseconds within = 1s) {
        return peer
            .next([&](const SentSegment& s) { return s.seq == segment(i) && s.payload > 0; },
                  within)
            .has_value();
    }

    CraftedConnection peer;
    const std::uint32_t first = peer.iss() + 1;
    std::uint32_t original_tsval = 0;
};

TEST(LossRecovery, EachOfTheFirstTwoDuplicatesSendsANewSegmentAndTheThirdRetransmits) {
    InitialWindowSent sent;
    sent.acknowledge(sent.first);
    EXPECT_TRUE(sent.sends(4)) << "limited transmit after the first duplicate";
    sent.acknowledge(sent.first);
    EXPECT_TRUE(sent.sends(5)) << "limited transmit after the second duplicate";
    sent.acknowledge(sent.first);
    EXPECT_TRUE(sent.sends(0, 0ms)) << "fast retransmit at once after the third";
}

TEST(LossRecovery, PartialAcknowledgementRetransmitsTheNextHoleAtOnce) {
    InitialWindowSent sent;
    ASSERT_TRUE(sent.fast_retransmits());
    // The first segment is repaired but the third was lost too.
    sent.acknowledge(sent.segment(2));
    EXPECT_TRUE(sent.sends(2, 0ms));
}

// Partial acknowledgements restart the timer only while the recovery is
// younger than one timeout: a window that lost many segments is sent again
// from its first hole when the timer runs out, rather than one hole a round
// trip. Here the timer (100 ms) set by the partial acknowledgement at 30 ms
// fires at 130 ms, although another came at 110 ms. (The second repair,
// unanswered, goes again on its own timer meanwhile, twice at most, within a
// few of the handshake's round trips.)
TEST(LossRecovery, PartialAcknowledgementsOfAnOldRecoveryLeaveTheTimer) {
    InitialWindowSent sent;
    ASSERT_TRUE(sent.repairs_two_holes());
    const auto early = sent.peer.collect(19ms);
    EXPECT_LE(std::count_if(early.begin(), early.end(),
                            [&](const SentSegment& s) { return s.seq == sent.segment(2); }),
              2)
        << "not the timer yet";
    EXPECT_TRUE(sent.sends(2, 2ms)) << "the timeout's retransmission at 130 ms";
}

// The timeout that ends such a recovery is its planned way out, not a guess
// that the path stalled: an acknowledgement echoing a repair sent before it
// (which did arrive) does not undo it, and the window is sent again from its
// new first hole rather than the connection going on with new data.
TEST(LossRecovery, ATimeoutEndingAnOldRecoveryIsNotUndoneByAnEarlierRepair) {
    InitialWindowSent sent;
    const auto repair = sent.repairs_two_holes();
    ASSERT_TRUE(repair && repair->tsval);
    ASSERT_TRUE(sent.sends(2, 21ms)) << "the timeout";
    sent.peer.send(sent.peer.peer_next(), 0, sent.segment(3), 0x10, 65535, *repair->tsval);
    const auto next = sent.peer.next([](const SentSegment& s) { return s.payload > 0; }, 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, sent.segment(3));
}

TEST(LossRecovery, AFullAcknowledgementOfEverythingLeavesRoomForTwoSegments) {
    // A peer that delays its acknowledgements answers a lone segment only
    // after its timer, and no more than two are needed to make it answer at
    // once: with nothing left in flight, recovery ends with room for two.
    InitialWindowSent sent;
    ASSERT_TRUE(sent.fast_retransmits());
    sent.acknowledge(sent.segment(6));
    EXPECT_TRUE(sent.sends(6, 0ms));
    EXPECT_TRUE(sent.sends(7, 0ms));
}

// The acknowledgement answering a recovery's last repair covers everything
// sent before the recovery began, and stops at a segment sent during it. Sent
// well before that repair, the segment would have arrived before it and been
// covered too: it was lost as well, and goes at once. (The peer holds what
// came after it and has nothing left to answer with duplicates, and that
// flight fills the window: only the timer would send it otherwise.) Sent
// with the repair, it may still be on its way, and waits.
struct FullAckCase {
    const char* name;
    /// A second hole, repaired 30 ms after the first: the segment at the
    /// end of the recovery left before that repair.
    bool second_hole;
    bool resends_at_once;
};

class FullAcknowledgementShortOfTheFlight : public ::testing::TestWithParam<FullAckCase> {};

TEST_P(FullAcknowledgementShortOfTheFlight, ResendsASegmentSentBeforeTheLastRepair) {
    InitialWindowSent sent;
    sent.peer.advance(10ms);
    // The peer holds segments 1, 3, 4 and 5 (or 1 to 5): three duplicates
    // begin the recovery, and a fourth lets segments 6 and 7 out.
    for (int i = 0; i < 4; ++i) sent.acknowledge(sent.first);
    ASSERT_TRUE(sent.sends(0, 0ms)) << "the fast retransmission";
    ASSERT_TRUE(sent.sends(7, 0ms)) << "new data during the recovery";
    if (GetParam().second_hole) {
        sent.peer.advance(30ms);
        sent.acknowledge(sent.segment(2));
        ASSERT_TRUE(sent.sends(2, 0ms)) << "the second repair";
    }
    sent.peer.advance(30ms);
    sent.acknowledge(sent.segment(6));
    EXPECT_EQ(sent.sends(6, 0ms), GetParam().resends_at_once);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullAcknowledgementShortOfTheFlight,
                         ::testing::Values(FullAckCase{"SentBeforeTheLastRepairGoesAtOnce", true,
                                                       true},
                                           FullAckCase{"SentWithTheRepairWaits", false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LossRecovery, ARepairStillUnansweredAfterARoundTripGoesAgainBeforeTheTimer) {
    StackOptions slow_timer = backing_off();
    slow_timer.initial_rto = slow_timer.min_rto = 2s;
    InitialWindowSent sent(slow_timer);
    ASSERT_TRUE(sent.fast_retransmits());
    // Duplicates keep coming long after the repair should have been
    // answered (the round trip is the SYN's, next to nothing): it was lost
    // as well.
    sent.peer.advance(300ms);
    sent.acknowledge(sent.first);
    EXPECT_TRUE(sent.sends(0, 0ms)) << "at once, not when the 2 s timer fires";
}

TEST(LossRecovery, DuplicatesOfDataSentBeforeATimeoutStartNoFastRetransmit) {
    InitialWindowSent sent;
    ASSERT_TRUE(sent.sends(0)) << "the timeout";
    // The peer holds segments 1-3 and answers each go-back-N resend with a
    // duplicate: these say nothing about new losses.
    for (int i = 0; i < 3; ++i) sent.acknowledge(sent.first);
    EXPECT_FALSE(sent.sends(0, 199ms)) << "nothing before the backed-off timer";
}

// After a timeout, the peer acknowledges the first two segments. Echoing the
// originals' timestamp, it shows they had arrived before the retransmission:
// the timeout was spurious, and the segments still in flight are not sent
// again. Echoing the retransmission's, the loss was real: go back and resend.
struct AfterTimeoutCase {
    const char* name;
    bool echo_original;
    int next_sent;
};

class AfterTimeout : public ::testing::TestWithParam<AfterTimeoutCase> {};

TEST_P(AfterTimeout, TheEchoedTimestampDecidesWhatIsSentNext) {
    InitialWindowSent sent;
    const auto retransmission = sent.peer.next(
        [&](const SentSegment& s) { return s.seq == sent.segment(0) && s.payload > 0; });
    ASSERT_TRUE(retransmission) << "the timeout";
    ASSERT_NE(retransmission->tsval, sent.original_tsval);
    sent.peer.send(sent.peer.peer_next(), 0, sent.segment(2), 0x10, 65535,
                   GetParam().echo_original ? sent.original_tsval : *retransmission->tsval);
    const auto next = sent.peer.next([](const SentSegment& s) { return s.payload > 0; }, 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, sent.segment(GetParam().next_sent));
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterTimeout,
                         ::testing::Values(AfterTimeoutCase{"SpuriousKeepsWhatIsInFlight", true, 4},
                                           AfterTimeoutCase{"GenuineGoesBack", false, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Three duplicates 30 ms after the window left, then an acknowledgement of the
// first segment. Echoing the original's timestamp, it shows the first segment
// had arrived and the duplicates came from segments out of order or sent
// twice: the recovery ends, and the segment after it, still in flight, is not
// sent again (else every acknowledgement of the flight reads as a partial one
// and the whole flight goes twice). Echoing the repair's, the first segment was
// lost: the next hole goes at once.
struct AfterFastRetransmitCase {
    const char* name;
    bool echo_original;
    bool resends_next;
};

class AfterFastRetransmit : public ::testing::TestWithParam<AfterFastRetransmitCase> {};

TEST_P(AfterFastRetransmit, TheEchoedTimestampDecidesWhetherTheNextSegmentGoesAgain) {
    InitialWindowSent sent;
    sent.peer.advance(30ms);
    for (int i = 0; i < 3; ++i) sent.acknowledge(sent.first);
    const auto repair = sent.peer.next(
        [&](const SentSegment& s) { return s.seq == sent.segment(0) && s.payload > 0; }, 0ms);
    ASSERT_TRUE(repair && repair->tsval) << "the fast retransmission";
    ASSERT_NE(*repair->tsval, sent.original_tsval);
    sent.peer.send(sent.peer.peer_next(), 0, sent.segment(1), 0x10, 65535,
                   GetParam().echo_original ? sent.original_tsval : *repair->tsval);
    EXPECT_EQ(sent.sends(1, 0ms), GetParam().resends_next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterFastRetransmit,
    ::testing::Values(AfterFastRetransmitCase{"SpuriousEndsTheRecovery", true, false},
                      AfterFastRetransmitCase{"GenuineRepairsTheNextHole", false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A path that went away for a while, with the peer's acknowledgements of the
// last segments before it lost on the way: after a run of timeouts, the
// first acknowledgement echoes the originals' timestamp.
TEST(AfterAnOutage, AnEchoFromBeforeTheTimeoutsGivesNoRoundTripSample) {
    InitialWindowSent sent;
    // Timeouts at 0.1, 0.3, 0.7 and 1.5 s: the originals are 1.5 s old.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sent.sends(0, 3s));
    sent.peer.send(sent.peer.peer_next(), 0, sent.segment(2), 0x10, 65535, sent.original_tsval);
    // Taken as a sample, those 1.5 s would hold the timer near 1.7 s; the
    // path's estimate is the 0.1 s floor.
    EXPECT_TRUE(sent.sends(2, 700ms)) << "the timeout runs from the path's estimate";
}

TEST(AfterAnOutage, DuplicatesAfterASpuriousTimeoutRepairWhatWasLost) {
    StackOptions slow = backing_off();
    slow.min_rto = 1s;
    slow.initial_rto = 1s;
    InitialWindowSent sent(slow);
    ASSERT_TRUE(sent.sends(0, 3s)) << "the timeout";
    // The originals of the first two had arrived; the third and fourth had not.
    sent.peer.send(sent.peer.peer_next(), 0, sent.segment(2), 0x10, 65535, sent.original_tsval);
    for (int i = 0; i < 3; ++i) sent.acknowledge(sent.segment(2));
    EXPECT_TRUE(sent.sends(2, 300ms)) << "fast retransmit, not the next timeout";
}

TEST(AfterAnOutage, APeerAnsweringWithAClosedWindowIsNeverGivenUp) {
    StackOptions fast;
    fast.min_rto = 5ms;
    fast.max_rto = 40ms;
    CraftedConnection peer(fast);
    ASSERT_TRUE(peer.connection().write_some(bytes(3 * kFull)));
    const std::uint32_t first = peer.iss() + 1;
    const auto is_first = [&](const SentSegment& s) { return s.seq == first && s.payload > 0; };
    ASSERT_TRUE(peer.next(is_first));
    // Far more retransmissions than a silent peer is allowed, each answered
    // by a peer that holds the data back with its window closed.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(peer.next(is_first, 2s)) << "retransmission " << i + 1;
        peer.send(peer.peer_next(), 0, first, 0x10, 0);
    }
    // The window opens: the connection is still there and goes on.
    peer.send(peer.peer_next(), 0, first + kFull, 0x10, 65535);
    EXPECT_TRUE(peer.next([&](const SentSegment& s) { return s.seq == first + kFull; }, 2s));
}

// The peer answers a timeout's retransmission with a smaller window: the
// next retransmission fits inside it (a receiver may drop a segment running
// past its window whole, acknowledgement and all); into a closed one goes a
// single octet.
struct WindowCase {
    const char* name;
    std::uint16_t window;
    std::size_t payload;
};

class RetransmissionAfterTimeout : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RetransmissionAfterTimeout, FitsTheWindowThePeerOffersNow) {
    InitialWindowSent sent;
    ASSERT_TRUE(sent.sends(0)) << "the timeout";
    sent.peer.send(sent.peer.peer_next(), 0, sent.first, 0x10, GetParam().window);
    const auto again = sent.peer.next(
        [&](const SentSegment& s) { return s.seq == sent.first && s.payload > 0; }, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, GetParam().payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetransmissionAfterTimeout,
                         ::testing::Values(WindowCase{"WideWindow", 65535, kFull},
                                           WindowCase{"WindowSmallerThanASegment", 300, 300},
                                           WindowCase{"WindowClosed", 0, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A short segment times out while the bytes written after it wait (the
// window after the timeout leaves less than a segment's room): the next
// timeout's retransmission takes them along, a full segment. They count as
// sent, so the peer's acknowledgement of them is taken, not refused as one
// of data never sent, which left both ends waiting on each other for good.
TEST(TimeoutRetransmission, TakingInBytesNeverSentBeforeCountsThemAsSent) {
    CraftedConnection peer(backing_off());
    const std::uint32_t first = peer.iss() + 1;
    const auto is_first = [&](const SentSegment& s) { return s.seq == first && s.payload > 0; };
    ASSERT_TRUE(peer.connection().write_some(bytes(100)));
    ASSERT_TRUE(peer.next(is_first, 0ms));
    ASSERT_TRUE(peer.next(is_first, 1s)) << "the first timeout";
    ASSERT_TRUE(peer.connection().write_some(bytes(4 * kFull)));
    const auto again = peer.next(is_first, 2s);
    ASSERT_TRUE(again) << "the second timeout";
    ASSERT_GT(again->payload, 100u) << "the retransmission takes in the bytes written since";

    peer.send(peer.peer_next(), 0, first + static_cast<std::uint32_t>(again->payload));
    const auto is_next = [&](const SentSegment& s) {
        return s.seq == first + again->payload && s.payload > 0;
    };
    EXPECT_TRUE(peer.next(is_next, 1s)) << "the acknowledgement was taken and the data goes on";
}

// After a timeout the peer sends data and the stack acknowledges it with a
// bare segment, whose number must lie inside the window the peer offers or
// the peer drops it unread. Past all the data sent, since the peer may hold
// all of it, even when its window edge has moved back (a scaled window field
// rounds down); but at snd_una when the peer answers the retransmission with
// a window too small to take it: it dropped what came after.
struct BareAckCase {
    const char* name;
    std::uint8_t window_scale;  // the peer's
    std::uint16_t window;       // the field it sends with its data
    bool at_snd_una;
};

class BareAckAfterTimeout : public ::testing::TestWithParam<BareAckCase> {};

TEST_P(BareAckAfterTimeout, IsNumberedWhereThePeerTakesIt) {
    InitialWindowSent sent(backing_off(), GetParam().window_scale);
    ASSERT_TRUE(sent.sends(0)) << "the timeout";
    sent.peer.send(sent.peer.peer_next(), 100, sent.first, 0x10, GetParam().window);
    const auto answer = sent.peer.next(is_ack, 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->seq, GetParam().at_snd_una ? sent.first : sent.segment(4));
}

// Four segments of kFull (488 bytes) were sent: 1,952 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BareAckAfterTimeout,
    ::testing::Values(BareAckCase{"WindowCoversAllSent", 0, 65535, false},
                      BareAckCase{"ScaledWindowRoundedBelowAllSent", 7, 15, false},
                      BareAckCase{"WindowBelowAllSentTakesASegment", 0, 1000, false},
                      BareAckCase{"WindowTooSmallForTheRetransmission", 0, 300, true},
                      BareAckCase{"ScaledWindowTooSmallForTheRetransmission", 7, 2, true},
                      BareAckCase{"WindowClosed", 0, 0, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::testing
