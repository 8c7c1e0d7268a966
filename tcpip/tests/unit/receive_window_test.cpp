// The receive window apart from any connection, on exact instants: when the
// buffer grows, the bound the path's delivery puts on the window offered, and
// the window offered from a hole.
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
        EXPECT_EQ(w.measure_receive_rate(kStart + 19ms, rtt, false, c.buffer), std::nullopt)
            << c.name << ": the period is not over";
        EXPECT_EQ(w.measure_receive_rate(kStart + 20ms, rtt, false, c.buffer), c.grown) << c.name;
        EXPECT_EQ(w.measure_receive_rate(kStart + 40ms, rtt, false, c.buffer), std::nullopt)
            << c.name << ": the next period began empty";
    }
}

TEST(ReceiveWindow, TheDeliveryBoundsTheWindowOfferedOnALongPathOnly) {
    // Rounds of 100 ms on a 100 ms path: twice the first round's delivery,
    // doubled up to 128 KiB, a quarter more beyond.
    const auto rtt = path(100ms);
    const ReceiveWindow::Buffer buffer{kMaxReceiveBuffer, 0, true};
    const auto unbounded = std::numeric_limits<std::uint32_t>::max();
    ReceiveWindow w;
    w.start(kStart);
    w.take_echo_round_trip(100);
    EXPECT_EQ(w.offered_window_bound(0, rtt, false), unbounded) << "nothing delivered yet";
    struct Round {
        std::uint32_t arrived;  // in 100 KB pieces over the round
        std::uint32_t bound;
    };
    const Round rounds[] = {
        {30'000, 65'536},    // the first: twice its delivery, no less than the floor
        {60'000, 131'072},   // kept up: doubled, up to 128 KiB
        {130'000, 163'840},  // kept up beyond: a quarter more
        {100'000, 163'840},  // short of three quarters: held
    };
    auto at = kStart;
    for (const auto& r : rounds) {
        for (std::uint32_t i = 0; i < r.arrived / 10'000; ++i) {
            w.on_arrival(10'000, at + i * 100ms / (r.arrived / 10'000));
        }
        at += 100ms;
        w.measure_receive_rate(at, rtt, false, buffer);
        EXPECT_EQ(w.offered_window_bound(1000, rtt, false), r.bound) << r.arrived;
        EXPECT_EQ(w.offered_window_bound(4'000'000, rtt, false), 4'000'000u)
            << r.arrived << ": never short of what was offered";
        EXPECT_EQ(w.offered_window_bound(1000, path(900us), false), unbounded)
            << r.arrived << ": a short path";
    }
}

TEST(ReceiveWindow, EchoesOfAMinuteOrMoreAreNoRoundTrip) {
    ReceiveWindow w;
    w.take_echo_round_trip(60'000);
    w.take_echo_round_trip(std::nullopt);
    EXPECT_FALSE(w.delivery().min_rtt());
    w.take_echo_round_trip(30);
    w.take_echo_round_trip(25);  // the quickest counts
    w.take_echo_round_trip(40);
    w.take_echo_round_trip(59'999);
    EXPECT_EQ(w.delivery().min_rtt(), 25ms);
}

TEST(ReceiveWindow, AHolesWindowHoldsOnEveryPathAndMovesOnlyAtTheEndOfAPeriodHeldThrough) {
    // A first round of 100 ms delivered 100 KB (bound 200 KB); 30 KB more
    // arrived when a hole of 20 KB (a drop, not a random loss) opens 30 ms
    // into the next, with 50 KB of the window left: the bound steps back to
    // the last round trip's 100 KB.
    struct Case {
        const char* name;
        RttEstimator rtt;
        std::optional<std::uint32_t> echo;
        std::uint32_t at_hole;        // the hole's window as it opens
        Clock::duration not_through;  // a period's end it was not held through
        Clock::duration through;      // one it was held through
        std::uint32_t moved;          // the hole's window after it
        std::uint32_t after;          // the bound once the hole filled
    };
    const ReceiveWindow::Buffer buffer{1'000'000, 100'000, true};
    const auto unbounded = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {"long path: to the bound", path(100ms), 100, 50'000, 200ms, 300ms, 100'000, 100'000},
        {"short path: to the free room", path(900us), std::nullopt, 50'000, 140ms, 160ms, 900'000,
         unbounded},
    };
    for (const auto& c : cases) {
        ReceiveWindow w;
        w.start(kStart);
        w.take_echo_round_trip(c.echo);
        for (int i = 0; i < 10; ++i) w.on_arrival(10'000, kStart + i * 10ms);
        w.measure_receive_rate(kStart + 100ms, c.rtt, false, buffer);
        for (int i = 0; i < 3; ++i) w.on_arrival(10'000, kStart + 100ms + i * 10ms);
        w.on_gap(20'000, kStart + 130ms);
        w.on_hole_opened(50'000, kStart + 130ms, c.rtt);
        EXPECT_EQ(w.offered_window_bound(1'000, c.rtt, true), c.at_hole) << c.name;
        EXPECT_EQ(w.offered_window_bound(70'000, c.rtt, true), 70'000u)
            << c.name << ": never short of what was offered";
        w.measure_receive_rate(kStart + c.not_through, c.rtt, true, buffer);
        EXPECT_EQ(w.offered_window_bound(1'000, c.rtt, true), c.at_hole)
            << c.name << ": the period began before the hole opened";
        w.measure_receive_rate(kStart + c.through, c.rtt, true, buffer);
        EXPECT_EQ(w.offered_window_bound(1'000, c.rtt, true), c.moved) << c.name;
        EXPECT_EQ(w.offered_window_bound(1'000, c.rtt, false), c.after) << c.name << ": filled";
    }
}

}  // namespace
}  // namespace tcpip::tcp
