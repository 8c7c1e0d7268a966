// How far the receive buffer, and with it the window the stack offers, grows:
// as far as the peer's rate over a round trip asks, the rate measured over no
// less than a period far longer than a scheduling delay.
#include <gtest/gtest.h>

#include <algorithm>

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

// On a 30 ms path the peer sends 126 segments every 10 ms (about 6 MB/s,
// 180 KB per round trip) and the reader keeps up. The buffer grows to 512 KiB for
// that rate, but the window offered stays within twice what arrives in a round
// trip: a sender that fills whatever it is offered (a loss-based one) keeps a
// queue of one product at most on the way, not the bottleneck's whole buffer.
// It still grows past the product, so the sender is not what the window holds
// back.
TEST(OfferedWindow, StaysWithinTwiceWhatArrivesInTheShortestRoundTrip) {
    CraftedConnection peer({}, 0, 30ms);
    const std::uint32_t widest = widest_window(peer, 126, 10ms, 200);
    const double product = 126.0 * kFull * 3;
    EXPECT_LE(widest, 2.2 * product);
    EXPECT_GE(widest, 1.5 * product);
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
