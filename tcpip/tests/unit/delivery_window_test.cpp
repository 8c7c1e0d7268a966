// The receive window's bound by what the path delivers, apart from any
// connection: when it is first known, how it grows, where a hole steps it
// back to, and where it holds a sender that overruns a path dropping beyond a
// fixed flight.
#include "tcp/delivery_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSegment = 1000;
constexpr std::uint32_t kFloor = 10 * kSegment;
const Clock::time_point kStart = Clock::time_point{} + 1h;

DeliveryWindow::Settings settings() {
    return {.floor = kFloor, .segment = kSegment, .least_round = 20ms};
}

/// `bytes` arriving evenly over [from, from + span) in segments.
void arrive(DeliveryWindow& w, std::uint64_t bytes, Clock::time_point from, Clock::duration span) {
    const std::uint64_t segments = bytes / kSegment;
    for (std::uint64_t i = 0; i < segments; ++i) {
        w.on_arrival(kSegment, from + span * static_cast<std::int64_t>(i) /
                                          static_cast<std::int64_t>(segments));
    }
}

TEST(DeliveryWindow, NoBoundUntilARoundTripAndAWholeRoundHaveShownTheDelivery) {
    DeliveryWindow no_echo(settings());
    arrive(no_echo, 100 * kSegment, kStart, 200ms);
    no_echo.on_period(kStart + 1s);
    EXPECT_FALSE(no_echo.bound()) << "no round trip to measure a round by";

    DeliveryWindow w(settings());
    w.on_round_trip(100ms);
    arrive(w, 40 * kSegment, kStart, 99ms);
    EXPECT_FALSE(w.bound()) << "the first round is not over";
    w.on_period(kStart + 100ms);
    ASSERT_TRUE(w.bound());
    EXPECT_EQ(*w.bound(), 80 * kSegment) << "twice what the first round delivered";
}

TEST(DeliveryWindow, TheShortestEchoAndTheLeastRoundSetTheRound) {
    struct Case {
        std::vector<Clock::duration> echoes;
        Clock::duration round;
    };
    const Case cases[] = {
        {{150ms, 100ms, 120ms}, 100ms},  // the shortest echo
        {{1ms}, 20ms},                   // a short path: the least round
        {{0ms, 30ms}, 30ms},             // an echo of nothing measurable is ignored
    };
    for (const Case& c : cases) {
        DeliveryWindow w(settings());
        for (const Clock::duration e : c.echoes) w.on_round_trip(e);
        w.on_arrival(kSegment, kStart);
        w.on_period(kStart + c.round - 1ms);
        EXPECT_FALSE(w.bound()) << c.round.count();
        w.on_period(kStart + c.round);
        EXPECT_TRUE(w.bound()) << c.round.count();
    }
}

TEST(DeliveryWindow, GrowsEachRoundWhoseArrivalsKeepUpAndHoldsOtherwise) {
    // Rounds of 100 ms after a first that delivered 50 segments (bound 100):
    // what each delivers, and the bound after it.
    struct Round {
        std::uint32_t segments;
        std::uint32_t bound;
    };
    struct Case {
        double growth;
        std::uint32_t doubling_up_to;  // segments
        std::vector<Round> rounds;
    };
    const Case cases[] = {
        {2.0,
         0,
         {
             {100, 200},  // kept up: doubled
             {150, 400},  // three quarters: doubled
             {299, 400},  // short of three quarters: held, the sender is the limit
             {300, 800},
         }},
        {1.25,
         0,
         {
             {100, 125},  // kept up: a quarter more
             {93, 125},   // short of three quarters of 125: held
             {94, 156},
         }},
        {1.25,
         300,
         {
             {100, 200},  // doubled up to 300
             {150, 300},  // and no further
             {300, 375},  // beyond: a quarter more
         }},
    };
    for (const Case& c : cases) {
        DeliveryWindow::Settings s = settings();
        s.growth = c.growth;
        s.doubling_up_to = c.doubling_up_to * kSegment;
        DeliveryWindow w(s);
        w.on_round_trip(100ms);
        arrive(w, 50 * kSegment, kStart, 100ms);
        Clock::time_point t = kStart + 100ms;
        w.on_period(t);
        ASSERT_EQ(*w.bound(), 100 * kSegment);
        for (const Round& r : c.rounds) {
            arrive(w, std::uint64_t{r.segments} * kSegment, t, 100ms);
            t += 100ms;
            w.on_period(t);
            EXPECT_EQ(*w.bound() / kSegment, r.bound)
                << c.growth << " up to " << c.doubling_up_to << " after " << r.segments;
            EXPECT_FALSE(w.probing());
        }
    }
}

TEST(DeliveryWindow, AHoleStepsBackToWhatArrivedInTheLastRoundTripThenGrowsASegmentARound) {
    struct Case {
        const char* what;
        std::uint32_t last_round;    ///< segments the last whole round delivered
        std::uint32_t before_hole;   ///< segments of this round before the hole
        Clock::duration into_round;  ///< when the hole opens
        std::uint32_t after;         ///< the bound after it, in segments
    };
    const Case cases[] = {
        {"at the round's start: the last round", 300, 0, 0ms, 300},
        {"halfway: this round's and half the last", 300, 200, 50ms, 350},
        {"near the end: mostly this round's", 300, 250, 90ms, 280},
        {"a slow path: the floor", 4, 1, 50ms, kFloor / kSegment},
    };
    for (const Case& c : cases) {
        DeliveryWindow w(settings());
        w.on_round_trip(100ms);
        arrive(w, 200 * kSegment, kStart, 100ms);
        w.on_period(kStart + 100ms);
        arrive(w, std::uint64_t{c.last_round} * kSegment, kStart + 100ms, 100ms);
        const Clock::time_point round = kStart + 200ms;
        w.on_period(round);
        arrive(w, std::uint64_t{c.before_hole} * kSegment, round, c.into_round);
        // A drop: a quarter of the last round, and no fewer than six.
        w.on_gap(std::max(c.last_round / 4, 6u) * kSegment, round + c.into_round);
        EXPECT_EQ(*w.bound(), c.after * kSegment) << c.what;
        EXPECT_TRUE(w.probing()) << c.what;
        w.on_gap(kSegment, round + c.into_round + 1ms);
        EXPECT_EQ(*w.bound(), c.after * kSegment) << c.what << ": one step a round";
        // The round with the hole ends without growth; a full round then
        // adds a segment.
        w.on_period(round + 100ms);
        EXPECT_EQ(*w.bound(), c.after * kSegment) << c.what;
        arrive(w, std::uint64_t{c.after} * kSegment, round + 100ms, 100ms);
        w.on_period(round + 200ms);
        EXPECT_EQ(*w.bound(), (c.after + 1) * kSegment) << c.what;
    }
}

TEST(DeliveryWindow, ALossOrTwoARoundLeaveTheGrowthAndADropEndsIt) {
    // Rounds of 300 segments, then one of 700 with losses spread over it.
    // A path losing about one segment in a hundred at random loses a few,
    // which end nothing: the round kept up, and the bound grows. A round
    // that loses a tenth or a fifth met a drop.
    struct Case {
        const char* what;
        std::uint32_t lost;
        bool steps_back;
    };
    const Case cases[] = {
        {"one lost", 1, false},
        {"seven lost", 7, false},
        {"a tenth", 70, true},
        {"a fifth", 140, true},
    };
    for (const Case& c : cases) {
        DeliveryWindow w(settings());
        w.on_round_trip(100ms);
        arrive(w, 200 * kSegment, kStart, 100ms);
        w.on_period(kStart + 100ms);
        arrive(w, 300 * kSegment, kStart + 100ms, 100ms);
        const Clock::time_point round = kStart + 200ms;
        w.on_period(round);
        const std::uint32_t before = *w.bound();
        const std::uint32_t between = 700 / (c.lost + 1);
        const Clock::duration step = 100ms / (c.lost + 1);
        for (std::uint32_t i = 0; i <= c.lost; ++i) {
            const auto at = round + step * i;
            if (i > 0) w.on_gap(kSegment, at);
            arrive(w, std::uint64_t{between} * kSegment, at, step - 1us);
        }
        w.on_period(round + 100ms);
        EXPECT_EQ(w.probing(), c.steps_back) << c.what;
        if (c.steps_back) {
            EXPECT_LT(*w.bound(), before) << c.what;
        } else {
            EXPECT_GT(*w.bound(), before) << c.what << ": the round kept up, so it grew";
        }
    }
}

TEST(DeliveryWindow, HoldsASenderInSlowStartWhereAPathDroppingBeyondAFlightBegan) {
    // A path that holds at most `limit` segments in flight and drops the rest
    // on arrival, and a sender that doubles its flight every round trip up to
    // the window it is offered, then halves it at a loss and adds a segment a
    // round trip. Unbounded, its first loss would come with up to twice the
    // limit in flight. Held, the first hole opens once a round trip's
    // arrivals reach the limit (segments of this round coming at the
    // sender's rate, the last round's evenly), and every later flight stays
    // within a couple of segments of it.
    for (const std::uint32_t limit : {60u, 600u, 2000u}) {
        DeliveryWindow w(settings());
        w.on_round_trip(100ms);
        std::uint32_t cwnd = 10;
        bool slow_start = true;
        std::uint32_t losses = 0;
        std::uint32_t previous = 0;  // segments the last round delivered
        std::uint32_t most_after_loss = 0;
        Clock::time_point t = kStart;
        for (int round = 0; round < 60; ++round) {
            const std::uint32_t offered = w.bound() ? *w.bound() / kSegment : 1'000'000;
            const std::uint32_t flight = std::min(cwnd, offered);
            if (losses > 0) most_after_loss = std::max(most_after_loss, flight);
            std::uint32_t delivered = flight;
            if (flight > limit) {
                delivered = limit;
                const double into =
                    previous >= limit ? 0.0 : double(limit - previous) / double(flight - previous);
                const auto before = static_cast<std::uint32_t>(into * flight);
                const auto at = std::chrono::duration_cast<Clock::duration>(into * 100ms);
                arrive(w, std::uint64_t{before} * kSegment, t, at);
                w.on_gap((flight - limit) * kSegment, t + at);
                arrive(w, std::uint64_t{limit - before} * kSegment, t + at, 100ms - at);
                ++losses;
                cwnd = std::max(flight / 2, 2u);
                slow_start = false;
            } else {
                arrive(w, std::uint64_t{flight} * kSegment, t, 100ms);
                cwnd = slow_start ? 2 * cwnd : cwnd + 1;
            }
            previous = delivered;
            t += 100ms;
            w.on_period(t);
        }
        ASSERT_GE(losses, 1u) << limit;
        EXPECT_LE(most_after_loss, limit + 2) << limit;
        ASSERT_TRUE(w.bound());
        EXPECT_GE(*w.bound(), std::max((limit - 1) * kSegment, kFloor)) << limit;
        EXPECT_LE(*w.bound(), std::max((limit + 2) * kSegment, kFloor)) << limit;
    }
}

}  // namespace
}  // namespace tcpip::tcp
