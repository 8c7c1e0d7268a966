// The receive window apart from any connection, on exact instants: when the
// buffer grows, the arrival rate and the standing queue a period leaves, the
// bound they put on the window offered, and the window offered from a hole.
#include "tcp/receive_window.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::time_point{} + 1h;

RttEstimator path(std::chrono::microseconds rtt) {
    RttEstimator r(1s, 200ms, 60s);
    r.sample(rtt);
    return r;
}

TEST(ReceiveWindow, TheBufferGrowsWhenThePeerFillsHalfOfItInARoundTripAndTheReaderKeepsUp) {
    struct Case {
        const char* name;
        std::uint32_t in_order;  // over the 20 ms period, on a 10 ms path
        ReceiveWindow::Buffer buffer;
        std::optional<std::size_t> grown;
    };
    constexpr std::size_t k32 = 32 * 1024;
    const Case cases[] = {
        {"half a buffer a round trip", 40'000, {k32, 0, true}, 2 * k32},
        {"less than half", 30'000, {k32, 0, true}, std::nullopt},
        {"no window scaling", 40'000, {k32, 0, false}, std::nullopt},
        {"the reader lags", 40'000, {k32, k32 / 2, true}, std::nullopt},
        {"up to the largest", 8'000'000, {3 * 1024 * 1024, 0, true}, kMaxReceiveBuffer},
        {"at the largest", 8'000'000, {kMaxReceiveBuffer, 0, true}, std::nullopt},
    };
    const auto rtt = path(10ms);
    for (const auto& c : cases) {
        ReceiveWindow w;
        w.start(kStart);
        w.on_in_order(c.in_order);
        EXPECT_EQ(w.measure_receive_rate(kStart + 19ms, rtt, std::nullopt, c.buffer), std::nullopt)
            << c.name << ": the period is not over";
        EXPECT_EQ(w.measure_receive_rate(kStart + 20ms, rtt, std::nullopt, c.buffer), c.grown)
            << c.name;
        EXPECT_EQ(w.measure_receive_rate(kStart + 40ms, rtt, std::nullopt, c.buffer), std::nullopt)
            << c.name << ": the next period began empty";
    }
}

TEST(ReceiveWindow, TheArrivalRateAndStandingQueueBoundTheWindowOfferedOnALongPath) {
    const auto rtt = path(10ms);
    const ReceiveWindow::Buffer buffer{kMaxReceiveBuffer, 0, true};
    ReceiveWindow w;
    w.start(kStart);
    const auto unbounded = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(w.offered_window_bound(0, rtt, false), unbounded) << "no rate yet";

    struct Period {
        const char* name;
        std::uint32_t arrived;              // in the 20 ms period
        std::optional<std::uint32_t> echo;  // the quickest echo (ms)
        bool rising;
        double rate;
        double window;  // rate * (10 ms + headroom)
    };
    const Period periods[] = {
        // First period: rising, no queue: a whole round trip of headroom.
        {"10 MB/s", 200'000, std::nullopt, true, 10e6, 10e6 * 0.020},
        // Not 15% more: a quarter of a round trip of headroom; the echo
        // shows 2 ms of standing queue.
        {"steady", 200'000, 12, false, 10e6, 10e6 * 0.0125},
        // Rising again: the round trip less three times the queue.
        {"15 MB/s", 300'000, std::nullopt, true, 15e6, 15e6 * 0.014},
        // Slower: the rate decays by 1% only.
        {"slower", 20'000, std::nullopt, false, 15e6 * kArrivalRateDecay,
         15e6 * kArrivalRateDecay * 0.0125},
    };
    auto at = kStart;
    for (const auto& p : periods) {
        w.on_arrival(p.arrived);
        w.take_echo_round_trip(p.echo);
        at += 20ms;
        w.measure_receive_rate(at, rtt, std::nullopt, buffer);
        EXPECT_EQ(w.arrivals_rising(), p.rising) << p.name;
        EXPECT_DOUBLE_EQ(w.arrival_rate(), p.rate) << p.name;
        EXPECT_NEAR(w.window_for_arrival_rate(rtt), p.window, 1) << p.name;
        EXPECT_NEAR(w.offered_window_bound(1000, rtt, false), p.window, 1) << p.name;
        EXPECT_EQ(w.offered_window_bound(4'000'000, rtt, false), 4'000'000u)
            << p.name << ": never short of what was offered";
    }
    EXPECT_EQ(w.standing_queue(), 2ms);
    EXPECT_EQ(w.offered_window_bound(1000, path(900us), false), unbounded) << "a short path";
    EXPECT_EQ(w.window_for_arrival_rate(path(10ms)) >= kInitialReceiveBuffer, true);
}

TEST(ReceiveWindow, EchoesOfAMinuteOrMoreAreNoRoundTrip) {
    const auto rtt = path(10ms);
    ReceiveWindow w;
    w.start(kStart);
    w.take_echo_round_trip(60'000);
    w.take_echo_round_trip(std::nullopt);
    w.measure_receive_rate(kStart + 20ms, rtt, std::nullopt, {});
    EXPECT_EQ(w.standing_queue(), 0ms);
    w.take_echo_round_trip(30);
    w.take_echo_round_trip(25);  // the quickest of the period counts
    w.take_echo_round_trip(40);
    w.measure_receive_rate(kStart + 40ms, rtt, std::nullopt, {});
    EXPECT_EQ(w.standing_queue(), 15ms);
}

TEST(ReceiveWindow, AHolesWindowMovesOnlyAtTheEndOfAPeriodItWasHeldThrough) {
    const auto rtt = path(10ms);
    ReceiveWindow w;
    w.start(kStart);
    w.on_arrival(200'000);  // 10 MB/s
    w.measure_receive_rate(kStart + 20ms, rtt, std::nullopt, {});

    w.on_hole_opened(5'000, kStart + 30ms);
    EXPECT_EQ(w.offered_window_bound(1'000, rtt, true), 5'000u) << "as offered when it opened";
    EXPECT_EQ(w.offered_window_bound(9'000, rtt, true), 9'000u);
    // The period ending at 40 ms began before the hole opened: no move.
    w.on_arrival(200'000);
    w.measure_receive_rate(kStart + 40ms, rtt, 50'000, {});
    EXPECT_EQ(w.offered_window_bound(1'000, rtt, true), 5'000u);
    // The one ending at 60 ms was held through (30 ms on): past the data held.
    w.on_arrival(200'000);
    w.measure_receive_rate(kStart + 60ms, rtt, 50'000, {});
    const std::uint32_t for_rate = w.window_for_arrival_rate(rtt);
    EXPECT_EQ(w.offered_window_bound(1'000, rtt, true), 50'000u + for_rate);
    EXPECT_EQ(w.offered_window_bound(1'000, rtt, false), for_rate) << "the hole filled";
}

}  // namespace
}  // namespace tcpip::tcp
