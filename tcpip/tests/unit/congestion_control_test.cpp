// The congestion controller's window arithmetic, apart from any connection:
// where slow start ends (HyStart++), what a loss costs, and the cubic climb
// back.
#include "tcp/congestion_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tcp/slow_start_exit.hpp"

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ExitCase {
    const char* name;
    /// Each round's round-trip samples (all alike), in milliseconds.
    std::vector<int> rounds;
    SlowStartExit::Phase after;
};

class SlowStartExitRounds : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SlowStartExitRounds, FollowTheRoundTripsMinimum) {
    SlowStartExit exit;
    for (const int ms : GetParam().rounds) {
        exit.on_round_start();
        for (int i = 0; i < 8; ++i) exit.on_rtt_sample(std::chrono::milliseconds(ms));
    }
    EXPECT_EQ(exit.phase(), GetParam().after);
}

using Phase = SlowStartExit::Phase;

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowStartExitRounds,
    ::testing::Values(
        // The threshold is an eighth of the last round's minimum, within 4-16 ms.
        ExitCase{"SteadyRoundTrips", {30, 30, 30, 30}, Phase::slow_start},
        ExitCase{"ARiseUnderTheFloorOfFourMilliseconds", {30, 33}, Phase::slow_start},
        ExitCase{"ARiseOfFourMilliseconds", {30, 34}, Phase::conservative},
        ExitCase{"ARiseUnderAnEighthOfALongRoundTrip", {100, 112}, Phase::slow_start},
        ExitCase{"ARiseOfAnEighthOfALongRoundTrip", {100, 113}, Phase::conservative},
        ExitCase{"ARiseUnderTheCeilingOfSixteenMilliseconds", {200, 215}, Phase::slow_start},
        ExitCase{"ARiseOfSixteenMilliseconds", {200, 216}, Phase::conservative},
        ExitCase{"AFallUnderTheBaselineResumesSlowStart", {30, 40, 39}, Phase::slow_start},
        ExitCase{"FiveConservativeRoundsEndIt", {30, 40, 40, 40, 40, 40, 40}, Phase::done},
        ExitCase{"FourAreNotEnough", {30, 40, 40, 40, 40, 40}, Phase::conservative}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SlowStartExit, TakesNoDecisionOnFewerThanEightSamples) {
    SlowStartExit exit;
    exit.on_round_start();
    for (int i = 0; i < 8; ++i) exit.on_rtt_sample(30ms);
    exit.on_round_start();
    for (int i = 0; i < 7; ++i) exit.on_rtt_sample(60ms);
    EXPECT_EQ(exit.phase(), Phase::slow_start);
    exit.on_rtt_sample(60ms);
    EXPECT_EQ(exit.phase(), Phase::conservative);
}

constexpr std::uint32_t kMss = 1000;

/// Acknowledges a window's worth of data each round trip, one segment per
/// acknowledgement, from `start` until `until`; returns the window then.
std::uint32_t climb(CongestionControl& cc, Clock::time_point start, Clock::duration rtt,
                    Clock::duration until) {
    for (auto t = start; t < start + until; t += rtt) {
        const std::uint32_t segments = cc.cwnd() / kMss;
        for (std::uint32_t i = 0; i < segments; ++i) cc.on_ack(kMss, cc.cwnd(), t, rtt);
    }
    return cc.cwnd();
}

TEST(Cubic, ALossCostsThirtyPerCentOfTheFlight) {
    auto cc = make_cubic(kMss);
    cc->on_enter_recovery(100 * kMss);
    EXPECT_EQ(cc->ssthresh(), 70 * kMss);
    cc->on_exit_recovery(70 * kMss);
    EXPECT_EQ(cc->cwnd(), 70 * kMss);
}

// After a loss at 100 segments the window climbs back to 100 in about
// K = cbrt(100 * 0.3 / 0.4) = 4.2 s, whatever the round trip, then beyond:
// on a 100 ms path Reno would need 3 s just for the 30 segments lost.
/// A controller in congestion avoidance at 100 segments that has just
/// recovered from a loss there.
std::unique_ptr<CongestionControl> lost_at_100_segments() {
    auto cc = make_cubic(kMss);
    cc->restore({100 * kMss, 100 * kMss});
    cc->on_enter_recovery(100 * kMss);
    cc->on_exit_recovery(70 * kMss);
    return cc;
}

TEST(Cubic, ClimbsBackToWhereItLostInAboutKSeconds) {
    const auto start = Clock::time_point{} + 1h;
    const std::uint32_t at_3s = climb(*lost_at_100_segments(), start, 100ms, 3s);
    EXPECT_GT(at_3s, 90 * kMss) << "most of the way back";
    EXPECT_LT(at_3s, 100 * kMss) << "but not past the loss yet";
    const std::uint32_t at_6s = climb(*lost_at_100_segments(), start, 100ms, 6s);
    EXPECT_GT(at_6s, 100 * kMss) << "probing beyond the last loss";
}

TEST(Cubic, SlowStartEndsWhenTheConservativeRoundsEnd) {
    auto cc = make_cubic(kMss);
    int rounds = 0;
    for (const int ms : {30, 40, 40, 40, 40, 40, 40}) {
        cc->on_round_start();
        if (!cc->in_slow_start()) break;
        ++rounds;
        for (int i = 0; i < 8; ++i)
            cc->on_rtt_sample(std::chrono::milliseconds(ms), Clock::time_point{});
        cc->on_ack(2 * kMss, cc->cwnd(), Clock::time_point{}, 30ms);
    }
    EXPECT_EQ(rounds, 6) << "one of slow start, then five conservative ones";
    EXPECT_FALSE(cc->in_slow_start());
    EXPECT_EQ(cc->ssthresh(), cc->cwnd());
}

}  // namespace
}  // namespace tcpip::tcp
