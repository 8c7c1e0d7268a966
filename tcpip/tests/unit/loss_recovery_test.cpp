// Fast retransmit and fast recovery without selective acknowledgements, apart
// from any connection: when recovery begins and ends, limited transmit, the
// timer rule for partial acknowledgements, an overdue repair and the repair's
// own timer.
#include "tcp/loss_recovery.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMss = 1000;
constexpr std::uint32_t kFirst = 5000;
constexpr std::uint32_t kFlight = 10 * kMss;
constexpr std::uint32_t kSent = kFirst + kFlight;

const Clock::time_point kStart = Clock::time_point{} + 1h;

LossRecovery::Duplicate duplicate(LossRecovery& r, std::uint32_t ack = kFirst) {
    return r.on_duplicate(ack, kFlight, kSent, kMss, kStart, [] { return 7 * kMss; });
}

LossRecovery recovering() {
    LossRecovery r;
    r.reset(kFirst);
    for (int i = 0; i < 3; ++i) duplicate(r);
    return r;
}

TEST(LossRecovery, TheFirstTwoDuplicatesLetANewSegmentOutEachAndTheThirdBegins) {
    LossRecovery r;
    r.reset(kFirst);
    EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::counted);
    EXPECT_EQ(r.limited_transmit(kMss), kMss);
    EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::counted);
    EXPECT_EQ(r.limited_transmit(kMss), 2 * kMss);
    EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::begins);
    EXPECT_TRUE(r.active());
    EXPECT_EQ(r.recover(), kSent);
    EXPECT_EQ(r.limited_transmit(kMss), 0u) << "the recovery quota decides now";
}

TEST(LossRecovery, DuplicatesOfWhatWasSentBeforeATimeoutBeginNone) {
    LossRecovery r;
    r.reset(kFirst);
    r.on_timeout(kSent);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::counted);
    EXPECT_FALSE(r.active());
    r.undo_timeout(kFirst);
    EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::counted) << "only the third begins";
    LossRecovery again;
    again.reset(kFirst);
    again.on_timeout(kSent);
    again.undo_timeout(kFirst);
    for (int i = 0; i < 2; ++i) duplicate(again);
    EXPECT_EQ(duplicate(again), LossRecovery::Duplicate::begins) << "a spurious timeout undone";
}

// A full acknowledgement that stops at a hole no duplicates reported: the
// recovery that begins for it counts the next duplicate as one segment
// delivered, and only a full acknowledgement of what was sent by then ends it.
TEST(LossRecovery, ARecoveryBegunAtSndUnaIsDrivenByTheDuplicatesThatFollow) {
    LossRecovery r;
    r.reset(kFirst);
    r.begin_at_una(kFlight, kSent, kStart, kFlight);
    EXPECT_TRUE(r.active());
    EXPECT_EQ(r.recover(), kSent);
    EXPECT_EQ(r.quota(), 0u) << "nothing delivered yet";
    EXPECT_EQ(duplicate(r), LossRecovery::Duplicate::counted);
    EXPECT_GE(r.quota(), kMss) << "a segment delivered, a segment out";
    EXPECT_EQ(r.on_new_data(kSent - kMss, kFlight - kMss, kMss, kMss), LossRecovery::Ack::partial);
    EXPECT_EQ(r.on_new_data(kSent, kMss, 0, kMss), LossRecovery::Ack::full);
}

struct AckCase {
    const char* name;
    /// snd.una after each acknowledgement, from kFirst, and when it came
    /// (ms after recovery began).
    std::vector<std::pair<std::uint32_t, int>> acks;
    LossRecovery::Ack last;
    /// Whether the last restarts a timer of 100 ms.
    bool restarts_timer;
};

class AcksInRecovery : public ::testing::TestWithParam<AckCase> {};

TEST_P(AcksInRecovery, EndItOrFindAnotherHole) {
    LossRecovery r = recovering();
    std::uint32_t una = kFirst;
    LossRecovery::Ack last{};
    Clock::time_point at = kStart;
    for (const auto& [ack, ms] : GetParam().acks) {
        last = r.on_new_data(ack, ack - una, kSent - ack, kMss);
        una = ack;
        at = kStart + std::chrono::milliseconds(ms);
    }
    EXPECT_EQ(last, GetParam().last);
    EXPECT_EQ(r.restarts_timer(at, 100ms), GetParam().restarts_timer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcksInRecovery,
    ::testing::Values(AckCase{"EverythingSentEndsIt", {{kSent, 30}}, LossRecovery::Ack::full, true},
                      AckCase{"APartialOneInAYoungRecoveryRestartsTheTimer",
                              {{kFirst + kMss, 30}, {kFirst + 2 * kMss, 99}},
                              LossRecovery::Ack::partial,
                              true},
                      AckCase{"OnceTheRecoveryIsATimeoutOldNoneDoes",
                              {{kFirst + kMss, 30}, {kFirst + 3 * kMss, 100}},
                              LossRecovery::Ack::partial,
                              false},
                      AckCase{"AFullOneAfterThatDoes",
                              {{kFirst + kMss, 30}, {kFirst + 3 * kMss, 100}, {kSent, 130}},
                              LossRecovery::Ack::full,
                              true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LossRecovery, ARepairUnansweredForATimeoutEstimateIsOverdue) {
    LossRecovery r = recovering();
    const auto at = Clock::time_point{} + 1h;
    r.repaired(at);
    duplicate(r);
    EXPECT_FALSE(r.repair_overdue(at + 50ms, 100ms));
    EXPECT_TRUE(r.repair_overdue(at + 101ms, 100ms));
    r.on_new_data(kSent, kFlight, 0, kMss);
    EXPECT_FALSE(r.repair_overdue(at + 101ms, 100ms)) << "recovery is over";
}

TEST(LossRecovery, AnUnansweredRepairGoesAgainOnItsOwnTimerTwiceAtMost) {
    const auto at = kStart + 1s;
    LossRecovery outside;
    outside.reset(kFirst);
    outside.repaired(at);
    EXPECT_FALSE(outside.repair_due(40ms)) << "no recovery, no repair to time";

    LossRecovery r = recovering();
    r.repaired(at);
    EXPECT_EQ(r.repair_due(40ms), at + 40ms) << "a timeout estimate after the repair";
    r.repaired_again(at + 40ms);
    EXPECT_EQ(r.repair_due(40ms), at + 120ms) << "then twice the estimate after that";
    r.repaired_again(at + 120ms);
    EXPECT_FALSE(r.repair_due(40ms)) << "then the retransmission timer's turn";

    // A partial acknowledgement's repair is a new one, timed afresh.
    ASSERT_EQ(r.on_new_data(kFirst + kMss, kMss, kFlight - kMss, kMss), LossRecovery::Ack::partial);
    r.repaired(at + 130ms);
    EXPECT_EQ(r.repair_due(40ms), at + 170ms);
    r.on_new_data(kSent, kFlight - kMss, 0, kMss);
    EXPECT_FALSE(r.repair_due(40ms)) << "recovery is over";
}

}  // namespace
}  // namespace tcpip::tcp
