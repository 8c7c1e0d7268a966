// The path MTU search apart from any connection: when a black hole drops the
// size, how probes raise it again and what they settle on, what a lost probe
// costs, and what the next connection starts from.
#include "tcp/path_mtu_search.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Verdict = PathMtuSearch::Verdict;

// Drives PathMtuSearch by hand with made-up sequence numbers and instants. Timeouts lower the
// size, on_ack() or on_retransmitted() answers a probe announced with probe_sent(), and learnt()
// hands the outcome to a second search. Nothing waits for real time, since the tests pass the
// instant in and move it forward themselves. Scenarios that probe start from a timeout that lowers
// the size or from a learnt result, because a fresh search at the largest size has no probe due.
constexpr std::uint32_t kLargest = 1420;
const Clock::time_point kStart = Clock::time_point{} + 1h;

/// Probes as a path that carries packets of `limit` bytes at most answers
/// them, one sequence range after another, a second apart, until none is due
/// for a second; returns how many went.
int search_on_path(PathMtuSearch& s, std::uint32_t limit, Clock::time_point& now) {
    int probes = 0;
    std::uint32_t seq = 1000;
    while (const auto size = s.probe_due(now)) {
        // Bounds a search that never settles: the loop then returns 51, which matches no expected
        // count, so the test fails instead of hanging.
        if (++probes > 50) break;
        // The probe's sequence range is 52 shorter than its packet, so a 1420-byte probe at 1000
        // covers 1000 to 2368.
        s.probe_sent(seq, seq + *size - 52, *size);
        if (*size <= limit) {
            EXPECT_EQ(s.on_ack(seq + *size - 52, now), Verdict::raised);
        } else {
            // Retransmitting just the first 100 bytes of the probe's range is enough to count it
            // as lost.
            EXPECT_TRUE(s.on_retransmitted(seq, seq + 100, now));
        }
        // Advancing by the whole packet size leaves a gap of 52 between ranges, so an answer to
        // one probe can't touch the next.
        seq += *size;
        // `now` belongs to the caller, who goes on from the instant at which no further probe was
        // due.
        now += PathMtuSearch::kProbeRetry;
    }
    return probes;
}

struct TimeoutCase {
    const char* name;
    /// A segment of the size in use was acknowledged first.
    bool confirmed;
    // Passed to on_timeout() as the running count: two are enough for an unconfirmed size, four
    // are needed once it has carried data.
    int timeouts;
    // Size of the packet that timed out, which may be below the size in use; at 1200 it is no
    // larger than the base and so says nothing about a black hole.
    std::uint32_t packet;
    Verdict verdict;
};

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeouts, OnlyARepeatedTimeoutOfALargeSegmentLowersTheSize) {
    const auto& c = GetParam();
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    if (c.confirmed) {
        // Watches the range 100 to 1468; the acknowledgement of exactly 1468 below is what
        // confirms the size.
        s.full_segment_sent(100, 100 + kLargest - 52);
        EXPECT_EQ(s.on_ack(100 + kLargest - 52, kStart), Verdict::none);
        EXPECT_TRUE(s.size_confirmed());
    }
    EXPECT_EQ(s.on_timeout(c.timeouts, c.packet, kStart), c.verdict);
    if (c.verdict == Verdict::lowered) {
        EXPECT_EQ(s.size(), PathMtuSearch::kBaseSize);
        EXPECT_TRUE(s.searching());
        // The search resumes from the packet that timed out, not from the largest size: the 1300
        // case probes 1300 first.
        EXPECT_EQ(s.probe_due(kStart), c.packet) << "the size that timed out, first";
    } else {
        EXPECT_EQ(s.size(), kLargest);
        EXPECT_FALSE(s.searching());
        EXPECT_EQ(s.probe_due(kStart), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timeouts,
    ::testing::Values(
        TimeoutCase{"first", false, 1, kLargest, Verdict::none},
        TimeoutCase{"second", false, 2, kLargest, Verdict::lowered},
        TimeoutCase{"second_of_a_shorter_segment", false, 2, 1300, Verdict::lowered},
        TimeoutCase{"second_of_a_base_size_segment", false, 2, 1200, Verdict::none},
        TimeoutCase{"fifth", false, 5, kLargest, Verdict::lowered},
        TimeoutCase{"third_of_a_size_that_carried_data", true, 3, kLargest, Verdict::none},
        TimeoutCase{"fourth_of_a_size_that_carried_data", true, 4, kLargest, Verdict::lowered}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PathMtuSearch, OnlyAnAcknowledgementOfASegmentSentOnceConfirmsTheSize) {
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    s.full_segment_sent(100, 1468);
    s.full_segment_sent(1468, 2836);
    // Resending only the tail, 1000 to 1468, disqualifies the watched segment, as an
    // acknowledgement could now be for either copy. The result is false because no probe was lost.
    EXPECT_FALSE(s.on_retransmitted(1000, 1468, kStart));
    s.on_ack(2836, kStart);
    EXPECT_FALSE(s.size_confirmed()) << "that one went twice; the second was never watched";
    // The acknowledgement of 2836 ended the previous watch, so this segment can be watched in its
    // turn.
    s.full_segment_sent(2836, 4204);
    s.on_ack(4203, kStart);
    EXPECT_FALSE(s.size_confirmed()) << "short of its end";
    s.on_ack(4204, kStart);
    EXPECT_TRUE(s.size_confirmed());
    // Four timeouts, not two, because the size has been confirmed by now.
    ASSERT_EQ(s.on_timeout(4, kLargest, kStart), Verdict::lowered);
    EXPECT_FALSE(s.size_confirmed()) << "the base is not confirmed yet";
}

// With 1100 allowed, falling back to the base would raise the size, so even four timeouts change
// nothing and there is nothing to learn.
TEST(PathMtuSearch, NoSearchWhereTheHandshakeAllowsNoMoreThanTheBase) {
    PathMtuSearch s(1100, std::nullopt, kStart);
    EXPECT_EQ(s.size(), 1100u);
    EXPECT_EQ(s.on_timeout(4, 1100, kStart), Verdict::none);
    EXPECT_EQ(s.probe_due(kStart), std::nullopt);
    EXPECT_EQ(s.learnt(), std::nullopt);
}

TEST(PathMtuSearch, AfterABlackHoleASecondTimeoutAtTheBaseLowersNothingMore) {
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    ASSERT_EQ(s.on_timeout(2, kLargest, kStart), Verdict::lowered);
    EXPECT_EQ(s.on_timeout(3, PathMtuSearch::kBaseSize, kStart), Verdict::none);
    EXPECT_EQ(s.size(), PathMtuSearch::kBaseSize);
}

struct PathCase {
    const char* name;
    /// The largest packet the path carries.
    std::uint32_t limit;
    // Written as a sum with a term per size or run of sizes: 3 for a size the path drops, since it
    // takes three losses to give it up, and 1 for each size that passes.
    int probes;
};

class SearchAfterBlackHole : public ::testing::TestWithParam<PathCase> {};

// The black hole is found at the largest size; the search settles within its
// granularity below what the path carries, and the next connection to the
// destination starts there without a search.
TEST_P(SearchAfterBlackHole, SettlesJustBelowWhatThePathCarries) {
    const auto& c = GetParam();
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    ASSERT_EQ(s.on_timeout(2, kLargest, kStart), Verdict::lowered);
    Clock::time_point now = kStart;
    // With a limit of 1328, 1420 is lost three times, 1310 passes, 1365 and 1337 are lost three
    // times each and 1323 passes. That makes 11 probes, and the 14 bytes left between 1323 and
    // 1337 are too few to go on.
    EXPECT_EQ(search_on_path(s, c.limit, now), c.probes);
    EXPECT_FALSE(s.searching());
    EXPECT_LE(s.size(), c.limit);
    // Together with the check above, this pins the size from both sides: never more than the path
    // carries, and less than one granularity short of it.
    EXPECT_GT(s.size() + PathMtuSearch::kSearchGranularity, std::min(c.limit, kLargest - 1));

    const auto learnt = s.learnt();
    ASSERT_TRUE(learnt);
    EXPECT_EQ(learnt->size, s.size());
    EXPECT_TRUE(learnt->complete);
    // The ceiling is a size that failed, so it must lie above the limit: 1337 for a limit of 1328.
    EXPECT_GT(learnt->ceiling, c.limit);
    PathMtuSearch next(kLargest, learnt, now);
    EXPECT_EQ(next.size(), s.size());
    EXPECT_FALSE(next.searching());
    EXPECT_EQ(next.probe_due(now), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchAfterBlackHole,
                         ::testing::Values(
                             // 1,400 outside, less the tunnel's 60 and its padding to 16 bytes.
                             PathCase{"tunnel_over_1400", 1328, 3 + 1 + 3 + 3 + 1},
                             PathCase{"just_short_of_the_largest", 1419, 3 + 4},
                             PathCase{"a_little_over_the_base", 1250, 3 + 3 + 3 + 1 + 1},
                             PathCase{"the_base", 1200, 3 + 3 + 3 + 3 + 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Heavy loss or a long outage times a full segment out twice, just as a black
// hole does; the first probe, of the size that timed out, passes, and the
// connection is back where it was.
TEST(PathMtuSearch, AnOutageTakenForABlackHoleEndsBackAtTheLargestSize) {
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    ASSERT_EQ(s.on_timeout(2, kLargest, kStart), Verdict::lowered);
    Clock::time_point now = kStart;
    EXPECT_EQ(search_on_path(s, kLargest, now), 1);
    EXPECT_EQ(s.size(), kLargest);
    EXPECT_FALSE(s.searching());
    EXPECT_EQ(s.learnt(), std::nullopt) << "nothing narrower to keep";
}

TEST(PathMtuSearch, ALostProbeWaitsAndOnlyTheThirdLossAtASizeMakesItTheCeiling) {
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    ASSERT_EQ(s.on_timeout(2, kLargest, kStart), Verdict::lowered);
    const std::uint32_t first = *s.probe_due(kStart);
    ASSERT_EQ(first, kLargest);
    s.probe_sent(100, 100 + first - 52, first);
    EXPECT_EQ(s.probe_due(kStart), std::nullopt) << "one probe at a time";
    EXPECT_EQ(s.on_ack(100 + first - 53, kStart), Verdict::none) << "short of its end";
    EXPECT_FALSE(s.on_retransmitted(50, 100, kStart)) << "data before it";
    // This range overlaps the probe, which covers 100 to 1468, in its last byte alone, and that
    // already counts as a loss.
    EXPECT_TRUE(s.on_retransmitted(100 + first - 53, 100 + first, kStart));
    EXPECT_EQ(s.probe_due(kStart + PathMtuSearch::kProbeRetry - 1ms), std::nullopt);
    auto now = kStart + PathMtuSearch::kProbeRetry;
    for (int loss = 2; loss <= 3; ++loss) {
        // The first loss happened above, so the loop supplies the second and third; the size stays
        // the same until the third is recorded.
        ASSERT_EQ(s.probe_due(now), first) << "the same size again after loss " << loss - 1;
        s.probe_sent(5000, 6000, first);
        EXPECT_TRUE(s.on_retransmitted(5000, 5100, now));
        now += PathMtuSearch::kProbeRetry;
    }
    // Halfway between the base and the failed size: (1200 + 1420) / 2 = 1310.
    EXPECT_EQ(s.probe_due(now), (PathMtuSearch::kBaseSize + first) / 2) << "below it now";
    EXPECT_EQ(s.learnt()->ceiling, first);
}

TEST(PathMtuSearch, ASearchLeftUnfinishedGoesOnInTheNextConnection) {
    PathMtuSearch s(kLargest, std::nullopt, kStart);
    ASSERT_EQ(s.on_timeout(2, kLargest, kStart), Verdict::lowered);
    auto now = kStart;
    // Uses up the attempts at the largest size, which makes 1420 the ceiling that the next
    // connection must inherit.
    for (int loss = 0; loss < PathMtuSearch::kMaxProbes; ++loss) {
        ASSERT_EQ(s.probe_due(now), kLargest);
        s.probe_sent(100, 1000, kLargest);
        ASSERT_TRUE(s.on_retransmitted(100, 200, now));
        now += PathMtuSearch::kProbeRetry;
    }
    const std::uint32_t halfway = *s.probe_due(now);
    s.probe_sent(2000, 3000, halfway);
    ASSERT_EQ(s.on_ack(3000, now), Verdict::raised);
    const auto learnt = s.learnt();
    ASSERT_TRUE(learnt);
    EXPECT_FALSE(learnt->complete);
    PathMtuSearch next(kLargest, learnt, now + 1s);
    EXPECT_EQ(next.size(), halfway);
    EXPECT_TRUE(next.searching());
    // With 1310 reached and 1420 failed, the next probe is 1310 + 110 / 2 = 1365. A search that
    // forgot the ceiling would try 1420 again.
    EXPECT_EQ(next.probe_due(now + 1s), halfway + (kLargest - halfway) / 2)
        << "the largest failed already";
}

TEST(PathMtuSearch, ACompletedSearchBelowTheLargestSearchesAgainAfterTheRaiseInterval) {
    const PathMtuSearch::Learnt learnt{
        .size = 1320, .ceiling = 1337, .complete = true, .at = kStart};
    // Built a second after the result was learnt, so the checks below show that the interval runs
    // from `at` and not from construction.
    PathMtuSearch s(kLargest, learnt, kStart + 1s);
    EXPECT_EQ(s.size(), 1320u);
    EXPECT_EQ(s.probe_due(kStart + PathMtuSearch::kRaiseInterval - 1ms), std::nullopt);
    EXPECT_EQ(s.probe_due(kStart + PathMtuSearch::kRaiseInterval), kLargest)
        << "the largest first: the path may have been mended";
    // One passing probe at the largest size jumps over the old ceiling of 1337 and ends the
    // search.
    s.probe_sent(100, 100 + kLargest - 52, kLargest);
    EXPECT_EQ(s.on_ack(100 + kLargest - 52, kStart + PathMtuSearch::kRaiseInterval),
              Verdict::raised);
    EXPECT_EQ(s.size(), kLargest);
    EXPECT_FALSE(s.searching());
    EXPECT_EQ(s.learnt(), std::nullopt) << "nothing narrower to keep";
}

TEST(PathMtuSearch, WhatWasLearntIsHeldToWhatTheHandshakeAllows) {
    const PathMtuSearch::Learnt learnt{
        .size = 1320, .ceiling = 1337, .complete = true, .at = kStart};
    // The learnt 1320 exceeds the 1300 allowed here, so the search starts at 1300. That is already
    // the largest size, which leaves nothing to search for or pass on.
    PathMtuSearch smaller(1300, learnt, kStart);
    EXPECT_EQ(smaller.size(), 1300u);
    EXPECT_FALSE(smaller.searching());
    EXPECT_EQ(smaller.learnt(), std::nullopt);
}

}  // namespace
}  // namespace tcpip::tcp
