// How a connection comes back from silence and loss, driven by crafted
// segments from a hand-written peer.
#include <gtest/gtest.h>

#include "crafted_connection.hpp"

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

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampEcho,
    ::testing::Values(EchoCase{"RetransmittedDuplicateIsEchoed",
                               EchoCase::Then::retransmit_acknowledged, true},
                      EchoCase{"NextInOrderIsEchoed", EchoCase::Then::next_in_order, true},
                      EchoCase{"AboveAHoleKeepsTheEarlierEcho", EchoCase::Then::above_a_hole,
                               false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::testing
