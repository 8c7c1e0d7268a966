// The rate limit on challenge acknowledgements, on exact instants.
#include "tcp/challenge_ack_limiter.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::time_point{} + 1h;

TEST(ChallengeAckLimiter, AllowsTheLimitInEachSecondCountedFromItsFirst) {
    ChallengeAckLimiter limiter(3);
    struct Step {
        Clock::duration at;
        bool allowed;
    };
    const Step steps[] = {
        {0ms, true},     {1ms, true},
        {2ms, true},     {999ms, false},  // the fourth in the first second
        {1000ms, true},                   // a new period begins with this one
        {1500ms, true},  {1999ms, true},
        {1999ms, false}, {2000ms, true},  // the second period ended at 2000 ms
        {9000ms, true},                   // after a silence: a fresh period
    };
    for (const auto& s : steps) {
        EXPECT_EQ(limiter.allow(kStart + s.at), s.allowed)
            << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
    }
}

}  // namespace
}  // namespace tcpip::tcp
