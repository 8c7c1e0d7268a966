// The choice of congestion controller apart from any connection: an idle one
// before the handshake ends, the model on a long path and CUBIC on a local
// one, and the hand-over when a later sample shows the path local after all.
#include "tcp/congestion_choice.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An hour past the clock's epoch, so no instant used here equals a default-constructed time_point.
const Clock::time_point kStart = Clock::time_point{} + 1h;
constexpr std::uint32_t kMss = 1000;
constexpr std::uint32_t kInitialWindow = 4 * kMss;

// Builds an estimator holding at most one sample; nullopt leaves it without any, which is the "no
// sample" case below.
RttEstimator path(std::optional<std::chrono::microseconds> rtt) {
    RttEstimator r(1s, 200ms, 60s);
    if (rtt) r.sample(*rtt);
    return r;
}

TEST(CongestionChoice, BeforeTheHandshakeEndsTheControllerIsIdle) {
    CongestionChoice choice(kMss);
    const auto rtt = path(20ms);
    // In a live controller these calls would move the window: an acknowledgement of 10 segments
    // grows it, a loss or timeout cuts it, and restore() overwrites it. Here it has to stay at 4
    // segments throughout.
    choice->on_ack(10 * kMss, 0, kStart, 20ms);
    choice->on_enter_recovery(10 * kMss);
    choice->on_timeout(10 * kMss);
    choice->restore({1, 1});
    // The next test shows 20 ms selecting the model, but only through choose(); a sample arriving
    // before that call must not select anything.
    choice.on_rtt_sample(kMss, rtt, 20ms, kStart);
    EXPECT_EQ(choice->cwnd(), kInitialWindow) << "deaf to every event";
    EXPECT_EQ(choice.pacing_rate(rtt), 0) << "not paced";
    EXPECT_FALSE(choice.model_based());
}

TEST(CongestionChoice, TheHandshakesRoundTripChoosesTheController) {
    struct Case {
        const char* name;
        std::optional<std::chrono::microseconds> rtt;
        bool model_based;
        bool paced;
    };
    // 1 ms and 900 us sit on either side of the boundary, with 1 ms itself counting as long.
    // Without a sample the choice falls to the unpaced controller.
    const Case cases[] = {
        {"a long path", 20ms, true, true},
        {"a millisecond", 1ms, true, true},
        {"a local path", 900us, false, false},
        {"no sample", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        CongestionChoice choice(kMss);
        const auto rtt = path(c.rtt);
        choice.choose(kMss, rtt, kStart);
        EXPECT_EQ(choice.model_based(), c.model_based) << c.name;
        EXPECT_EQ(choice.pacing_rate(rtt) > 0, c.paced) << c.name;
        EXPECT_TRUE(choice->in_slow_start()) << c.name;
        EXPECT_EQ(choice->cwnd(), kInitialWindow) << c.name;
    }
}

TEST(CongestionChoice, ASampleShowingALocalPathHandsTheWindowToCubicInSlowStart) {
    CongestionChoice choice(kMss);
    auto rtt = path(2ms);
    choice.choose(kMss, rtt, kStart);
    ASSERT_TRUE(choice.model_based());
    constexpr std::uint32_t grown = 20 * kMss;
    // Twenty segments differ from the initial four, so the check after the hand-over can tell a
    // window carried across from one started afresh.
    choice->restore({grown, grown});
    ASSERT_EQ(choice->cwnd(), grown);

    rtt.sample(1500us);  // still long
    choice.on_rtt_sample(kMss, rtt, 1500us, kStart + 20ms);
    EXPECT_TRUE(choice.model_based());

    // With the standard one-eighth smoothing the average would still be near 1.7 ms, so one short
    // sample has to be enough to switch.
    rtt.sample(300us);
    choice.on_rtt_sample(kMss, rtt, 300us, kStart + 30ms);
    EXPECT_FALSE(choice.model_based());
    EXPECT_EQ(choice->cwnd(), grown) << "the window so far";
    EXPECT_TRUE(choice->in_slow_start());
    EXPECT_EQ(choice.pacing_rate(rtt), 0) << "a local path is not paced";
    // Slow start adds the full segment acknowledged, 20000 to 21000 bytes; congestion avoidance
    // would add only a fraction of it.
    choice->on_ack(kMss, 0, kStart + 31ms, 300us);
    EXPECT_EQ(choice->cwnd(), grown + kMss) << "slow start goes on";
}

}  // namespace
}  // namespace tcpip::tcp
