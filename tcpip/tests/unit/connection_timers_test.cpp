// A connection's deadlines as one value: which are set, the next one due,
// which fired at a given instant, and what the worker must be asked.
#include "tcp/connection_timers.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Timer = ConnectionTimers::Timer;

const Clock::time_point kStart = Clock::time_point{} + 1h;

TEST(ConnectionTimers, TheNextDueIsTheEarliestSetAndFiredMeansDueByNow) {
    ConnectionTimers t;
    EXPECT_EQ(t.next_due(), std::nullopt);
    t.set(Timer::rto, kStart + 200ms);
    t.set(Timer::delayed_ack, kStart + 40ms);
    t.set(Timer::linger, kStart + 60s);
    // Had this replaced the 40 ms deadline, the next due would read 10 ms.
    t.set_if_unset(Timer::delayed_ack, kStart + 10ms);  // already set: kept
    EXPECT_EQ(t.next_due(), kStart + 40ms);
    struct Case {
        Timer timer;
        Clock::duration now;
        bool fired;
    };
    // Each set timer is tried before its deadline and exactly on it: the deadline itself counts as
    // fired. One never set does not fire however late it is asked.
    const Case cases[] = {
        {Timer::delayed_ack, 39ms, false}, {Timer::delayed_ack, 40ms, true},
        {Timer::rto, 100ms, false},        {Timer::rto, 200ms, true},
        {Timer::probe, 1h, false},  // not set
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.fired(c.timer, kStart + c.now), c.fired)
            << static_cast<int>(c.timer) << " at " << c.now.count();
    }
    // Removing the earliest deadline uncovers the next, 200 ms, with linger still behind it at 60
    // s.
    t.clear(Timer::delayed_ack);
    EXPECT_FALSE(t.armed(Timer::delayed_ack));
    EXPECT_EQ(t.next_due(), kStart + 200ms);
    t.clear_all();
    // The cast relies on the Timer values running from 0 to kCount - 1.
    for (std::size_t i = 0; i < ConnectionTimers::kCount; ++i) {
        EXPECT_FALSE(t.armed(static_cast<Timer>(i)));
    }
    EXPECT_EQ(t.next_due(), std::nullopt);
}

TEST(ConnectionTimers, TheWorkerIsAskedOnlyForADeadlineEarlierThanAskedUntilItWakes) {
    // The order of calls matters throughout: to_schedule() remembers the instant it returns, so
    // each expectation changes what the next one sees.
    ConnectionTimers t;
    EXPECT_EQ(t.to_schedule(), std::nullopt) << "nothing set";
    t.set(Timer::rto, kStart + 200ms);
    EXPECT_EQ(t.to_schedule(), kStart + 200ms);
    EXPECT_EQ(t.to_schedule(), std::nullopt) << "asked already";
    // The wake-up already asked for at 200 ms comes before this deadline, so no further request is
    // needed yet.
    t.set(Timer::persist, kStart + 300ms);
    EXPECT_EQ(t.to_schedule(), std::nullopt) << "later than asked";
    t.set(Timer::pace, kStart + 5ms);
    EXPECT_EQ(t.to_schedule(), kStart + 5ms) << "earlier than asked";
    // Waking forgets the 5 ms request. Without it, the 200 ms deadline would count as later than
    // asked, and to_schedule() would return nothing although rto is still set.
    t.woken();
    t.clear(Timer::pace);
    EXPECT_EQ(t.to_schedule(), kStart + 200ms) << "after waking, the next is asked again";
}

}  // namespace
}  // namespace tcpip::tcp
