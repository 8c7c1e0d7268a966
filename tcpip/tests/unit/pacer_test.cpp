// Pacing of new data on exact instants: the first burst, the refill at the
// rate, the cap on the credit and when data held back may go.
#include "tcp/pacer.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::time_point{} + 1h;
constexpr std::uint32_t kMss = 1000;
// 10 MB/s: a burst of 2 ms is 20,000 bytes, more than four segments.
constexpr double kRate = 10e6;

TEST(Pacer, ABurstGoesAtOnceThenBytesGoAtTheRate) {
    Pacer p;
    struct Step {
        Clock::duration at;
        std::uint32_t length;
        std::optional<Clock::duration> wait_until;  // none: it goes
    };
    const Step steps[] = {
        {0ms, 10'000, std::nullopt},  // from a full burst of 20,000
        {0ms, 10'000, std::nullopt},  // the rest of it
        {0ms, 1'000, 100us},          // 1,000 bytes at 10 MB/s
        {100us, 1'000, std::nullopt}, {100us, 1'000, 200us},
        {1s, 20'000, std::nullopt},  // the credit refilled to the burst, no further
        {1s, 1, 1s + 100ns},
    };
    for (const auto& s : steps) {
        const auto verdict = p.admit(s.length, kRate, kMss, kStart + s.at);
        if (s.wait_until) {
            EXPECT_EQ(verdict, kStart + *s.wait_until) << s.at.count();
        } else {
            EXPECT_EQ(verdict, std::nullopt) << s.at.count();
        }
    }
}

TEST(Pacer, NotPacedAtRateZeroAndASlowRateStillBurstsFourSegments) {
    Pacer p;
    EXPECT_EQ(p.admit(1'000'000, 0, kMss, kStart), std::nullopt);
    EXPECT_LT(p.credit(), 0) << "untouched";
    // 100 kB/s: 2 ms is 200 bytes, so the burst is four segments.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.admit(kMss, 100e3, kMss, kStart), std::nullopt);
    EXPECT_EQ(p.admit(kMss, 100e3, kMss, kStart), kStart + 10ms);
}

}  // namespace
}  // namespace tcpip::tcp
