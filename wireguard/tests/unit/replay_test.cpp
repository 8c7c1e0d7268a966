#include "replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace wg {
namespace {

struct Step {
    std::uint64_t counter;
    bool accepted;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

constexpr std::uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilter, Scenarios) {
    const Scenario scenarios[] = {
        {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
        {"duplicates", {{0, true}, {0, false}, {1, true}, {1, false}, {0, false}}},
        {"out of order inside the window",
         {{5, true}, {2, true}, {4, true}, {2, false}, {0, true}, {5, false}, {3, true}}},
        {"far ahead then back inside the window",
         {{0, true}, {W, true}, {1, true}, {1, false}, {W - 1, true}, {W, false}}},
        {"too old",
         {{W + 1, true}, {0, false}, {1, true}, {W + 1000, true}, {999, false}, {1000, true}}},
        {"jump past the whole bitmap clears it",
         {{10, true},
          {10 + 20 * W, true},
          {10 + 20 * W - 1, true},
          {10 + 19 * W, true},
          {10 + 19 * W, false}}},
        {"word boundaries",
         {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
        {"limit",
         {{kRejectAfterMessages - 2, true},
          {kRejectAfterMessages - 1, true},
          {kRejectAfterMessages, false},
          {~std::uint64_t{0}, false},
          {kRejectAfterMessages - 3, true}}},
    };
    for (const auto& s : scenarios) {
        ReplayFilter filter;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            EXPECT_EQ(filter.validate(s.steps[i].counter), s.steps[i].accepted)
                << s.name << ", step " << i << ", counter " << s.steps[i].counter;
        }
    }
}

TEST(ReplayFilter, EveryCounterOfALongReorderedRunIsAcceptedOnce) {
    // Pairs of counters swapped, over several turns of the bitmap.
    ReplayFilter filter;
    const std::uint64_t n = 5 * 8192;
    for (std::uint64_t c = 0; c < n; c += 2) {
        ASSERT_TRUE(filter.validate(c + 1)) << c + 1;
        ASSERT_TRUE(filter.validate(c)) << c;
        ASSERT_FALSE(filter.validate(c + 1)) << c + 1;
    }
    // Everything still inside the window is remembered.
    for (std::uint64_t c = n - W; c < n; ++c) ASSERT_FALSE(filter.validate(c)) << c;
}

TEST(ReplayFilter, CustomLimitAndReset) {
    ReplayFilter filter;
    EXPECT_TRUE(filter.validate(9, 10));
    EXPECT_FALSE(filter.validate(10, 10));
    EXPECT_FALSE(filter.validate(9, 10));
    filter.reset();
    EXPECT_TRUE(filter.validate(9, 10));
    EXPECT_TRUE(filter.validate(0));
    static_assert(ReplayFilter::kWindowSize >= 2000);
}

}  // namespace
}  // namespace wg
