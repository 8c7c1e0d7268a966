// The ranges held past a hole, apart from any connection: how arrivals join,
// how the next byte expected takes them off, and the cap on their number.
#include "tcp/out_of_order_ranges.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {
namespace {

using Ranges = std::vector<OutOfOrderRanges::Range>;

struct NoteCase {
    const char* name;
    Ranges arrivals;
    Ranges held;
};

TEST(OutOfOrderRanges, ArrivalsJoinTheRangesTheyOverlapOrTouch) {
    // Numbers near the wrap show the comparisons are modulo 2^32.
    constexpr std::uint32_t w = 0xffff'ff00;
    const NoteCase cases[] = {
        {"apart, in order", {{100, 200}, {300, 400}}, {{100, 200}, {300, 400}}},
        {"apart, reversed", {{300, 400}, {100, 200}}, {{100, 200}, {300, 400}}},
        {"touching at the end", {{100, 200}, {200, 300}}, {{100, 300}}},
        {"touching at the start", {{200, 300}, {100, 200}}, {{100, 300}}},
        {"inside one", {{100, 400}, {200, 300}}, {{100, 400}}},
        {"covering one", {{200, 300}, {100, 400}}, {{100, 400}}},
        {"bridging three", {{100, 200}, {300, 400}, {500, 600}, {150, 550}}, {{100, 600}}},
        {"across the wrap", {{w + 0x80, 0x40}, {w, w + 0x80}}, {{w, 0x40}}},
    };
    for (const auto& c : cases) {
        OutOfOrderRanges r;
        for (const auto& [b, e] : c.arrivals) EXPECT_TRUE(r.note(b, e)) << c.name;
        EXPECT_EQ(r.ranges(), c.held) << c.name;
        EXPECT_EQ(r.end(), c.held.back().second) << c.name;
    }
}

struct MergeCase {
    const char* name;
    std::uint32_t next;
    std::uint32_t merged;
    Ranges left;
};

TEST(OutOfOrderRanges, TheNextByteExpectedTakesOffTheRangesItReaches) {
    const MergeCase cases[] = {
        {"short of the first", 99, 99, {{100, 200}, {300, 400}}},
        {"at the first", 100, 200, {{300, 400}}},
        {"inside the first", 150, 200, {{300, 400}}},
        {"past the first, short of the second", 250, 250, {{300, 400}}},
        {"past both", 450, 450, {}},
        {"at the second after the first", 300, 400, {}},
    };
    for (const auto& c : cases) {
        OutOfOrderRanges r;
        r.note(100, 200);
        r.note(300, 400);
        EXPECT_EQ(r.merge(c.next), c.merged) << c.name;
        EXPECT_EQ(r.ranges(), c.left) << c.name;
    }
}

TEST(OutOfOrderRanges, OneRangeTooManyIsNotKeptButOneThatJoinsIs) {
    OutOfOrderRanges r;
    for (std::uint32_t i = 0; i < kMaxOutOfOrderRanges; ++i)
        ASSERT_TRUE(r.note(i * 10, i * 10 + 5));
    const auto full = r.ranges();
    EXPECT_FALSE(r.note(10'000, 10'005)) << "a new range past the cap";
    EXPECT_EQ(r.ranges(), full);
    EXPECT_TRUE(r.note(5, 10)) << "joins the first two";
    EXPECT_EQ(r.ranges().size(), kMaxOutOfOrderRanges - 1);
    EXPECT_TRUE(r.note(10'000, 10'005)) << "room again";
    r.release();
    EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace tcpip::tcp
