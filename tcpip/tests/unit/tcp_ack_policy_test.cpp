// When the stack acknowledges what it receives: at most one acknowledgement
// per two full segments of in-order data, while a reader drains them, or one
// per batch of segments delivered together; at once for segments out of
// order, a FIN, and a window that reopens.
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

/// Acknowledgements the stack has queued right now.
std::vector<SentSegment> queued_acks(CraftedConnection& peer) {
    std::vector<SentSegment> acks;
    for (const auto& p : peer.host().sent()) {
        if (get8(p, 9) != 6) continue;
        const SentSegment s = parse_sent(p);
        if (s.payload == 0 && (s.flags & 0x17) == 0x10) acks.push_back(s);
    }
    return acks;
}

struct BatchCase {
    const char* name;
    int segments;
    std::vector<int> acknowledged_after;  ///< segment counts each ACK covers
};

class InOrderBatch : public ::testing::TestWithParam<BatchCase> {};

// In-order data delivered in one batch is acknowledged once, at the batch's
// end, unless the batch holds more than a few dozen segments: then every
// sixty-fourth gets one too, so that the sender's window keeps moving.
TEST_P(InOrderBatch, IsAcknowledgedAtItsEndAndEveryFewSegments) {
    CraftedConnection peer(slow_delayed_ack());
    const std::uint32_t ack = peer.iss() + 1;
    const std::uint32_t first = peer.peer_next();
    {
        const InboundRun run(peer.host());
        for (int i = 0; i < GetParam().segments; ++i) {
            peer.send(first + static_cast<std::uint32_t>(i) * kFull, kFull, ack);
        }
    }
    const auto acks = acks_in(peer.collect(300ms));
    ASSERT_EQ(acks.size(), GetParam().acknowledged_after.size());
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i].ack,
                  first + static_cast<std::uint32_t>(GetParam().acknowledged_after[i]) * kFull);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InOrderBatch,
                         ::testing::Values(BatchCase{"OneSegmentWaitsForTheTimer", 1, {}},
                                           BatchCase{"Two", 2, {2}}, BatchCase{"Seven", 7, {7}},
                                           BatchCase{"Eight", 8, {8}},
                                           BatchCase{"Twenty", 20, {20}},
                                           BatchCase{"Forty", 40, {40}},
                                           BatchCase{"Seventy", 70, {64, 70}},
                                           BatchCase{"OneHundredAndThirty", 130, {64, 128, 130}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct RunCase {
    const char* name;
    std::vector<int> batches;           ///< segments per batch
    std::vector<int> before_the_flush;  ///< segment counts each ACK covers
    std::vector<int> at_the_flush;      ///< the same for those the flush sends
};

class RunOfBatches : public ::testing::TestWithParam<RunCase> {};

// Batches whose acknowledgements wait for the flush the injecting thread
// makes before it waits for more packets: the run of batches gets one
// acknowledgement, at the flush, and every sixty-fourth segment meanwhile.
TEST_P(RunOfBatches, IsAcknowledgedAtTheFlushAndEveryFewSegments) {
    CraftedConnection peer(slow_delayed_ack());
    const std::uint32_t ack = peer.iss() + 1;
    const std::uint32_t first = peer.peer_next();
    std::uint32_t sent = 0;
    for (const int segments : GetParam().batches) {
        const InboundRun run(peer.host(), peer.host().flushing());
        for (int i = 0; i < segments; ++i, ++sent) peer.send(first + sent * kFull, kFull, ack);
    }
    const auto covered = [&](const std::vector<SentSegment>& acks) {
        std::vector<int> counts;
        for (const auto& a : acks) counts.push_back(static_cast<int>((a.ack - first) / kFull));
        return counts;
    };
    EXPECT_EQ(covered(queued_acks(peer)), GetParam().before_the_flush);
    peer.host().flushing().flush();
    EXPECT_EQ(covered(queued_acks(peer)), GetParam().at_the_flush);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOfBatches,
                         ::testing::Values(RunCase{"TwoBatchesOfThree", {3, 3}, {}, {6}},
                                           RunCase{"OneSegmentThenAnother", {1, 1}, {}, {2}},
                                           RunCase{"FiveAndFive", {5, 5}, {}, {10}},
                                           RunCase{"NineAndNine", {9, 9}, {}, {18}},
                                           RunCase{"TwentyAndTwenty", {20, 20}, {}, {40}},
                                           RunCase{"FortyAndForty", {40, 40}, {64}, {80}},
                                           RunCase{"ALoneSegmentWaitsForTheTimer", {1}, {}, {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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

struct InBatchCase {
    const char* name;
    /// Sends inside the batch; returns the expected ACK.
    std::function<std::uint32_t(CraftedConnection&)> send;
    /// Whether the ACK goes out before the batch ends; if not, it goes out at
    /// its end and nothing is acknowledged before.
    bool before_the_end;
};

class AcknowledgedInABatch : public ::testing::TestWithParam<InBatchCase> {};

TEST_P(AcknowledgedInABatch, AtOnceOrAtItsEnd) {
    CraftedConnection peer(slow_delayed_ack());
    std::uint32_t expected = 0;
    std::vector<SentSegment> before_end;
    {
        const InboundRun run(peer.host());
        expected = GetParam().send(peer);
        before_end = queued_acks(peer);
    }
    if (GetParam().before_the_end) {
        ASSERT_FALSE(before_end.empty());
        EXPECT_EQ(before_end.back().ack, expected);
        return;
    }
    EXPECT_TRUE(before_end.empty());
    const auto at_end = queued_acks(peer);
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_EQ(at_end.front().ack, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcknowledgedInABatch,
    ::testing::Values(InBatchCase{"SegmentAboveAHole",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      p.send(first, kFull, p.iss() + 1);
                                      p.send(first + 2 * kFull, kFull, p.iss() + 1);
                                      return first + kFull;
                                  },
                                  true},
                      InBatchCase{"SegmentFillingAHole",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      p.send(first + kFull, kFull, p.iss() + 1);
                                      p.send(first, kFull, p.iss() + 1);
                                      return first + 2 * kFull;
                                  },
                                  true},
                      InBatchCase{"Fin",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      p.send(first, kFull, p.iss() + 1);
                                      p.send(first + kFull, kFull, p.iss() + 1, 0x11);
                                      return first + 2 * kFull + 1;
                                  },
                                  true},
                      InBatchCase{"DuplicateOfAcknowledgedData",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      p.send(first, kFull, p.iss() + 1);
                                      p.send(first, kFull, p.iss() + 1);
                                      return first + kFull;
                                  },
                                  true},
                      // The reader empties the buffer inside the batch: the acknowledgement
                      // it makes due, and the window it frees, go out once, at the end.
                      InBatchCase{"LoneSegmentTheReaderTookDuringTheBatch",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      p.send(first, kFull, p.iss() + 1, 0x18);
                                      drain(p.connection());
                                      return first + kFull;
                                  },
                                  false},
                      InBatchCase{"SegmentsTheReaderTookDuringTheBatch",
                                  [](CraftedConnection& p) {
                                      const std::uint32_t first = p.peer_next();
                                      for (std::uint32_t i = 0; i < 5; ++i) {
                                          p.send(first + i * kFull, kFull, p.iss() + 1);
                                          drain(p.connection());
                                      }
                                      return first + 5 * kFull;
                                  },
                                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AckPolicy, AClosedWindowReopenedByTheReaderIsAnnouncedAtOnce) {
    CraftedConnection peer(slow_delayed_ack());
    const auto closed = peer.fill_receive_window();
    ASSERT_TRUE(closed) << "the window never closed";
    drain(peer.connection());
    const auto update = peer.next([](const SentSegment& s) { return s.window > 0; }, 2s);
    ASSERT_TRUE(update);
    EXPECT_GE(update->ack, closed->ack);
}

}  // namespace
}  // namespace tcpip::testing
