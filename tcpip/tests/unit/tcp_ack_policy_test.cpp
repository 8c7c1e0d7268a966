// When the stack acknowledges what it receives: at most one acknowledgement
// per two full segments of in-order data, while a reader drains them; at once
// for segments out of order, a FIN, and a window that reopens.
#include <gtest/gtest.h>

#include "crafted_connection.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = CraftedConnection::kPeerMss - 12;

/// The delayed acknowledgement waits far longer than any test looks, so each
/// acknowledgement seen was sent at once.
StackOptions slow_delayed_ack() {
    StackOptions o;
    o.delayed_ack = 10s;
    return o;
}

std::vector<SentSegment> acks_in(const std::vector<SentSegment>& sent) {
    std::vector<SentSegment> acks;
    for (const auto& s : sent) {
        if (s.payload == 0 && (s.flags & 0x17) == 0x10) acks.push_back(s);
    }
    return acks;
}

void drain(TcpConnection& connection) {
    std::vector<std::byte> buffer(64 * 1024);
    while (connection.read_some(buffer)) {
    }
}

TEST(AckPolicy, InOrderSegmentsReadAsTheyComeAreAcknowledgedEverySecondOne) {
    CraftedConnection peer(slow_delayed_ack());
    const std::uint32_t ack = peer.iss() + 1;
    const std::uint32_t first = peer.peer_next();
    for (int i = 0; i < 16; ++i) {
        peer.send(first + static_cast<std::uint32_t>(i) * kFull, kFull, ack);
        drain(peer.connection());
    }
    const auto acks = acks_in(peer.collect(300ms));
    ASSERT_EQ(acks.size(), 8u);
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i].ack, first + static_cast<std::uint32_t>(2 * (i + 1)) * kFull);
    }
}

struct AtOnceCase {
    const char* name;
    std::function<std::uint32_t(CraftedConnection&)> send;  ///< returns the expected ACK
};

class AcknowledgedAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(AcknowledgedAtOnce, WithoutWaitingForASecondSegment) {
    CraftedConnection peer(slow_delayed_ack());
    const std::uint32_t expected = GetParam().send(peer);
    const auto answer =
        peer.next([&](const SentSegment& s) { return s.payload == 0 && s.ack == expected; }, 2s);
    EXPECT_TRUE(answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcknowledgedAtOnce,
                         ::testing::Values(AtOnceCase{"SegmentAboveAHole",
                                                      [](CraftedConnection& p) {
                                                          const std::uint32_t first = p.peer_next();
                                                          p.send(first + kFull, kFull, p.iss() + 1);
                                                          return first;
                                                      }},
                                           AtOnceCase{"Fin",
                                                      [](CraftedConnection& p) {
                                                          const std::uint32_t first = p.peer_next();
                                                          p.send(first, kFull, p.iss() + 1, 0x11);
                                                          return first + kFull + 1;
                                                      }},
                                           AtOnceCase{"DuplicateOfAcknowledgedData",
                                                      [](CraftedConnection& p) {
                                                          const std::uint32_t first = p.peer_next();
                                                          p.send(first, kFull, p.iss() + 1);
                                                          p.send(first + kFull, kFull, p.iss() + 1);
                                                          p.send(first, kFull, p.iss() + 1);
                                                          return first + 2 * kFull;
                                                      }},
                                           AtOnceCase{"LoneSegmentOnceTheReaderHasIt",
                                                      [](CraftedConnection& p) {
                                                          const std::uint32_t first = p.peer_next();
                                                          p.send(first, kFull, p.iss() + 1, 0x18);
                                                          drain(p.connection());
                                                          return first + kFull;
                                                      }}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AckPolicy, AClosedWindowReopenedByTheReaderIsAnnouncedAtOnce) {
    CraftedConnection peer(slow_delayed_ack());
    const std::uint32_t ack = peer.iss() + 1;
    std::uint32_t seq = peer.peer_next();
    // Fill the receive buffer until the stack announces a zero window.
    std::optional<SentSegment> closed;
    for (int i = 0; i < 400 && !closed; ++i) {
        peer.send(seq, kFull, ack);
        seq += kFull;
        closed = peer.next([](const SentSegment& s) { return s.window == 0; }, 5ms);
    }
    ASSERT_TRUE(closed) << "the window never closed";
    drain(peer.connection());
    const auto update = peer.next([](const SentSegment& s) { return s.window > 0; }, 2s);
    ASSERT_TRUE(update);
    EXPECT_GE(update->ack, closed->ack);
}

}  // namespace
}  // namespace tcpip::testing
