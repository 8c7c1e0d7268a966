// New data leaves paced: a window spread over the round trip, in bursts of a
// few segments, rather than all at once into a bottleneck's queue.
#include <gtest/gtest.h>

#include "crafted_connection.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = CraftedConnection::kPeerMss - 12;

bool is_data(const SentSegment& s) {
    return s.payload > 0;
}

std::size_t data_within(CraftedConnection& peer, std::chrono::milliseconds window) {
    std::size_t n = 0;
    for (const auto& s : peer.collect(window)) n += is_data(s) ? 1 : 0;
    return n;
}

// A 100 ms path. The initial window (four segments) goes at once; its
// acknowledgement measures the path's delivery rate, four segments of 488
// bytes in 100 ms, and startup paces at 2.77 times that, less 1%: one
// segment each 9.1 ms, after a first burst of four.
TEST(Pacing, SpreadsAWindowOverTheRoundTrip) {
    CraftedConnection peer({}, 0, 100ms);
    ASSERT_TRUE(peer.connection().write_some(std::vector<std::byte>(64 * kFull)));
    EXPECT_EQ(data_within(peer, 0ms), 4u);
    peer.advance(100ms);
    peer.send(peer.peer_next(), 0, peer.iss() + 1 + 4 * kFull);
    EXPECT_EQ(data_within(peer, 0ms), 4u) << "the first burst";
    EXPECT_EQ(data_within(peer, 8ms), 0u);
    EXPECT_EQ(data_within(peer, 2ms), 1u) << "the next at 9.1 ms";
    EXPECT_EQ(data_within(peer, 19ms), 2u) << "and one every 9.1 ms after";
}

// Under a millisecond there is no bottleneck queue a burst could overflow:
// the same exchange sends the whole window at once.
TEST(Pacing, NotOnAPathUnderAMillisecond) {
    CraftedConnection peer;
    ASSERT_TRUE(peer.connection().write_some(std::vector<std::byte>(64 * kFull)));
    EXPECT_EQ(data_within(peer, 0ms), 4u);
    peer.send(peer.peer_next(), 0, peer.iss() + 1 + 4 * kFull);
    EXPECT_EQ(data_within(peer, 0ms), 8u);
}

// A path under a millisecond whose round trip grew only by queueing (a local
// gateway's buffers under a bulk transfer) is still no long path: after two
// round trips of 20 ms the window of 16 still goes at once.
TEST(Pacing, NotWhereOnlyQueueingMadeTheRoundTripLong) {
    CraftedConnection peer;
    ASSERT_TRUE(peer.connection().write_some(std::vector<std::byte>(64 * kFull)));
    std::uint32_t acked = 0;
    for (const std::size_t window : {4u, 8u}) {
        ASSERT_EQ(data_within(peer, 0ms), window);
        peer.advance(20ms);
        acked += static_cast<std::uint32_t>(window) * kFull;
        peer.send(peer.peer_next(), 0, peer.iss() + 1 + acked);
    }
    EXPECT_EQ(data_within(peer, 0ms), 16u);
}

// A handshake slowed to 100 ms by a busy machine chose the model-based
// controller; the first acknowledgement, at once, shows the path local (a
// round trip under the timestamps' millisecond), where no model can be made:
// the connection goes on with CUBIC's slow start, its window doubled to
// eight, instead of a model's window of four segments for a round trip of
// zero.
TEST(Pacing, AHandshakeSlowedByABusyMachineDoesNotMakeALocalPathLong) {
    CraftedConnection peer({}, 0, 100ms);
    ASSERT_TRUE(peer.connection().write_some(std::vector<std::byte>(64 * kFull)));
    ASSERT_EQ(data_within(peer, 0ms), 4u);
    peer.send(peer.peer_next(), 0, peer.iss() + 1 + 4 * kFull);
    EXPECT_EQ(data_within(peer, 0ms), 8u);
}

}  // namespace
}  // namespace tcpip::testing
