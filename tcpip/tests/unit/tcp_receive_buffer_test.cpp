// How far the receive buffer, and with it the window the stack offers, grows:
// as far as the peer's rate over a round trip asks, the rate measured over no
// less than a period far longer than a scheduling delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "crafted_connection.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = CraftedConnection::kPeerMss - 12;
constexpr std::uint32_t kInitialBuffer = 64 * 1024;

struct GrowthCase {
    const char* name;
    std::chrono::milliseconds round_trip;  ///< the wait for the SYN's answer
    bool grows;
};

class ReceiveBuffer : public ::testing::TestWithParam<GrowthCase> {};

/// The peer sends `segments` full segments at once every `tick`, `ticks`
/// times, and the reader takes each burst as it comes: the widest window the
/// stack offered meanwhile.
std::uint32_t widest_window(CraftedConnection& peer, int segments, std::chrono::milliseconds tick,
                            int ticks) {
    const std::uint32_t ack = peer.iss() + 1;
    std::uint32_t seq = peer.peer_next();
    std::vector<std::byte> sink(512 * 1024);
    std::uint32_t widest = 0;
    for (int t = 0; t < ticks; ++t) {
        for (int i = 0; i < segments; ++i) {
            peer.send(seq, kFull, ack);
            seq += kFull;
        }
        while (peer.connection().read_some(sink)) {
        }
        for (const auto& s : peer.collect(tick))
            widest = std::max(widest, std::uint32_t{s.window} << 7);
    }
    return widest;
}

// The peer sends 40 KiB at once every 100 ms (about 0.4 MB/s) and the reader
// takes each burst as it comes. Over a short round trip that is about 0.4 KiB
// per millisecond of round trip: the first buffer is plenty, though a burst
// alone fills most of it (as a burst the receiving thread takes from its
// socket after a scheduling delay does). Over a 150 ms round trip it is
// 60 KiB per round trip: the window must grow, or it limits the transfer.
TEST_P(ReceiveBuffer, GrowsWithThePeersRateOverARoundTrip) {
    CraftedConnection peer({}, 0, GetParam().round_trip);
    const std::uint32_t widest = widest_window(peer, 84, 100ms, 10);
    if (GetParam().grows) {
        EXPECT_GT(widest, kInitialBuffer);
    } else {
        EXPECT_LE(widest, kInitialBuffer);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveBuffer,
                         ::testing::Values(GrowthCase{"BurstsAtALowRateOnAShortPath", 1ms, false},
                                           GrowthCase{"TheSameBurstsOnAFortyMillisecondPath", 40ms,
                                                      false},
                                           GrowthCase{"TheSameBurstsOnALongPath", 150ms, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// On a 30 ms path the peer sends 126 segments every 10 ms, then one segment
// is lost: for the 120 ms the hole is held the peer sends on, within the
// window it was offered. The acknowledgements' window moves only at the end
// of a period, the rest keep it unchanged and count as duplicates; it stays
// within twice a product past the furthest data sent, not the buffer's whole
// room; and the edge offered from the hole reaches no further than the flight
// the path delivered when it opened, so that the flight comes down to it as
// the hole is repaired.
TEST(OfferedWindow, WhileAHoleIsHeldMovesOncePerPeriodAtMost) {
    CraftedConnection peer({}, 0, 30ms);
    const std::uint32_t ack = peer.iss() + 1;
    const std::uint32_t start = peer.peer_next();
    (void)widest_window(peer, 126, 10ms, 30);
    const std::uint32_t hole = peer.peer_next();
    const double product = 126.0 * kFull * 3;
    std::uint32_t seq = hole + kFull;
    std::uint32_t right_edge = 0;
    std::uint32_t first_edge = 0;
    int moves = 0;
    int acks_since_move = 0;
    int fewest_acks_between_moves = 1 << 30;
    double widest_past_sent = 0;
    for (int tick = 0; tick < 12; ++tick) {
        for (int i = 0; i < 126; ++i) {
            if (right_edge != 0 && static_cast<std::int32_t>(right_edge - (seq + kFull)) < 0) break;
            peer.send(seq, kFull, ack);
            seq += kFull;
        }
        for (const auto& s : peer.collect(10ms)) {
            ASSERT_EQ(s.ack, hole);
            const std::uint32_t edge = s.ack + (std::uint32_t{s.window} << 7);
            widest_past_sent = std::max(widest_past_sent, static_cast<double>(edge - seq));
            if (first_edge == 0) first_edge = edge;
            if (right_edge != 0 && edge != right_edge) {
                ++moves;
                fewest_acks_between_moves = std::min(fewest_acks_between_moves, acks_since_move);
                acks_since_move = 0;
            }
            ++acks_since_move;
            right_edge = edge;
        }
    }
    ASSERT_GT(hole - start, 0u);
    EXPECT_GE(fewest_acks_between_moves, 3);
    EXPECT_LE(widest_past_sent, 2.2 * product);
    EXPECT_EQ(moves, 0) << "the edge offered when the hole opened is past the bound";
    EXPECT_LE(static_cast<std::int32_t>(seq - first_edge), 0);
}

/// What a sender that fills whatever window it is offered (as a loss-based one
/// does until a loss) did to a bottleneck on its way.
struct BottleneckRun {
    std::size_t deepest_queue = 0;  ///< segments, over the run's second half
    double carried = 0;             ///< the bottleneck's busy share, second half
    int busy_from = -1;             ///< from when the bottleneck was busy a whole round trip
};

/// The peer sends whatever the window allows over a path of `one_way` each
/// way, through a bottleneck that passes `per_ms` segments each millisecond
/// and queues the rest without limit; each segment echoes the timestamp of
/// the last acknowledgement the peer had when it left. The reader keeps up.
BottleneckRun fill_bottleneck(CraftedConnection& peer, int one_way, std::size_t per_ms,
                              int milliseconds) {
    struct Datagram {
        int at;  ///< the millisecond it arrives
        std::uint32_t seq;
        std::uint32_t echo;
    };
    struct Acknowledgement {
        int at;
        SentSegment segment;
    };
    const std::uint32_t ack = peer.iss() + 1;
    std::uint32_t seq = peer.peer_next();
    std::uint32_t right_edge = seq + kInitialBuffer;
    std::uint32_t echo = 0;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
    std::deque<Datagram> data;
    std::deque<Acknowledgement> acks;
    std::vector<std::byte> sink(4 * 1024 * 1024);
    BottleneckRun run;
    std::size_t passed = 0;
    int busy_for = 0;
    for (int now = 0; now < milliseconds; ++now) {
        for (; !acks.empty() && acks.front().at <= now; acks.pop_front()) {
            const SentSegment& a = acks.front().segment;
            right_edge = std::max(right_edge, a.ack + (std::uint32_t{a.window} << 7));
            if (a.tsval) echo = *a.tsval;
        }
        for (; static_cast<std::int32_t>(right_edge - (seq + kFull)) >= 0; seq += kFull)
            queue.emplace_back(seq, echo);
        busy_for = queue.size() >= per_ms ? busy_for + 1 : 0;
        if (busy_for == 2 * one_way && run.busy_from < 0) run.busy_from = now + 1 - busy_for;
        const bool second_half = now >= milliseconds / 2;
        if (second_half) run.deepest_queue = std::max(run.deepest_queue, queue.size());
        for (std::size_t i = 0; i < per_ms && !queue.empty(); ++i, queue.pop_front()) {
            data.push_back({now + one_way, queue.front().first, queue.front().second});
            if (second_half) ++passed;
        }
        for (; !data.empty() && data.front().at <= now; data.pop_front())
            peer.send(data.front().seq, kFull, ack, 0x10, 65535, data.front().echo);
        while (peer.connection().read_some(sink)) {
        }
        for (const auto& s : peer.collect(1ms)) acks.push_back({now + 1 + one_way, s});
    }
    run.carried = static_cast<double>(passed) / static_cast<double>(per_ms * (milliseconds / 2));
    return run;
}

// Over a 40 ms round trip through a bottleneck of 8 segments a millisecond
// (a product of 320 segments), a sender that fills whatever it is offered
// keeps the bottleneck busy, and the queue it keeps standing there holds
// under two thirds of a product: the bound grows only while a round delivers
// three quarters of it, by a quarter at a time. A window held within twice
// the product alone let a whole product stand.
TEST(OfferedWindow, KeepsTheQueueASenderStandsAtABottleneckShort) {
    CraftedConnection peer({}, 0, 40ms);
    const BottleneckRun run = fill_bottleneck(peer, 20, 8, 4000);
    EXPECT_LT(run.deepest_queue, 214u);
    EXPECT_GT(run.carried, 0.97);
}

// Over a 100 ms round trip through a bottleneck of 40 segments a millisecond
// (a product of 4,000 segments, thirty times the first window), the window
// keeps ahead of a sender it holds back while the sender's rate rises: it
// doubles each round up to 128 KiB and grows by a quarter each round beyond,
// and it grows on a round that delivered three quarters of it, so a window
// taken at a period's end, which reaches the arrivals a round trip later,
// does not halve the pace. The bottleneck is busy within two seconds (1.7).
TEST(OfferedWindow, KeepsAheadOfASenderWhoseRateRises) {
    CraftedConnection peer({}, 0, 100ms);
    const BottleneckRun run = fill_bottleneck(peer, 50, 40, 2000);
    EXPECT_GE(run.busy_from, 0);
    EXPECT_LT(run.busy_from, 2000);
}

constexpr std::size_t kBurstBytes = 84 * std::size_t{kFull};

struct HandOverCase {
    const char* name;
    std::size_t taken;  ///< of the bytes the sink is handed
};

class ReadWith : public ::testing::TestWithParam<HandOverCase> {};

// The reader is handed the bytes where the buffer holds them: after a first
// burst has been read, a second runs past the end of the 64 KiB buffer and
// comes as two pieces. What the sink takes is consumed, the rest waits for
// the next read; taking none is "would block".
TEST_P(ReadWith, HandsOverBytesInPlaceAndKeepsWhatTheSinkLeaves) {
    CraftedConnection peer;
    const std::uint32_t ack = peer.iss() + 1;
    std::uint32_t seq = peer.peer_next();
    std::vector<std::byte> sink(256 * 1024);
    for (int burst = 0; burst < 2; ++burst) {
        for (std::size_t i = 0; i < kBurstBytes; i += kFull, seq += kFull)
            peer.send(seq, kFull, ack);
        if (burst == 0) {
            ASSERT_EQ(peer.connection().read_some(sink), kBurstBytes);
            // The buffer must stay at 64 KiB, so that the second burst wraps.
            // Before it, a pause over the rate's shortest period: its first
            // segment then takes the rate, which the first burst spread over
            // the pause keeps under half the buffer per round trip. Without
            // it both bursts would look like a fast path and grow the buffer
            // between them.
            peer.advance(25ms);
        }
    }
    std::size_t first_size = 0;
    std::size_t second_size = 0;
    const auto taken = peer.connection().read_with(
        [&](std::span<const std::byte> first, std::span<const std::byte> second) {
            first_size = first.size();
            second_size = second.size();
            return GetParam().taken;
        });
    EXPECT_EQ(first_size, kInitialBuffer - kBurstBytes);
    EXPECT_EQ(second_size, 2 * kBurstBytes - kInitialBuffer);
    if (GetParam().taken == 0) {
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, Errc::would_block);
    } else {
        EXPECT_EQ(taken, GetParam().taken);
    }
    const std::size_t left = kBurstBytes - GetParam().taken;
    if (left > 0) {
        EXPECT_EQ(peer.connection().read_some(sink), left);
    }
    const auto after = peer.connection().read_some(sink);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, Errc::would_block);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadWith,
                         ::testing::Values(HandOverCase{"AllOfIt", kBurstBytes},
                                           HandOverCase{"PartOfIt", 30000},
                                           HandOverCase{"NoneOfIt", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::testing
