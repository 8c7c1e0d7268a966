#include "timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace wg {
namespace {

/// Drives a TimerThread over a few PeerTimers with the engine's own scan
/// (fire_due) and records what fires, in deadline order within one pass.
class TimerRig {
  public:
    explicit TimerRig(std::shared_ptr<EngineClock> clock = steady_engine_clock())
        : thread_(std::move(clock), [this](TimePoint now) { return run_due(now); }) {}

    TimerThread& thread() { return thread_; }
    PeerTimers& timers(std::size_t i) { return timers_[i]; }

    /// What fired so far, in order.
    std::vector<std::size_t> fired() {
        std::lock_guard guard(mu_);
        return fired_;
    }
    /// When each fired, on the time the rig was given.
    std::vector<TimePoint> fired_at() {
        std::lock_guard guard(mu_);
        return fired_at_;
    }

    /// Waits (bounded) until `count` timers fired; returns the firing order.
    std::vector<std::size_t> wait_fired(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return fired_.size() >= count; });
        return fired_;
    }

  private:
    std::int64_t run_due(TimePoint now) {
        std::vector<std::pair<std::int64_t, std::size_t>> due;
        std::int64_t earliest = 0;
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            const std::int64_t next = fire_due(
                timers_[i], now, [&](TimerKind, std::int64_t at) { due.emplace_back(at, i); });
            if (next != 0 && (earliest == 0 || next < earliest)) earliest = next;
        }
        std::sort(due.begin(), due.end());
        {
            std::lock_guard guard(mu_);
            for (auto& [at, i] : due) {
                fired_.push_back(i);
                fired_at_.push_back(now);
            }
        }
        cv_.notify_all();
        return earliest;
    }

    std::array<PeerTimers, 4> timers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::size_t> fired_;
    std::vector<TimePoint> fired_at_;
    TimerThread thread_;  // last: it runs over the members above
};

TEST(TimerThread, FiresInDeadlineOrderWhateverTheArmingOrder) {
    TimerRig rig;
    auto now = Clock::now();
    rig.thread().arm(rig.timers(0), TimerKind::retransmit_handshake,
                     now + std::chrono::milliseconds(900));
    rig.thread().arm(rig.timers(1), TimerKind::retransmit_handshake,
                     now + std::chrono::milliseconds(600));
    rig.thread().arm(rig.timers(2), TimerKind::retransmit_handshake,
                     now + std::chrono::milliseconds(300));
    EXPECT_EQ(rig.wait_fired(3), (std::vector<std::size_t>{2, 1, 0}));
}

TEST(TimerThread, EarlierArmWakesASleepingThreadAndDisarmCancels) {
    TimerRig rig;
    auto now = Clock::now();
    rig.thread().arm(rig.timers(0), TimerKind::retransmit_handshake, now + std::chrono::hours(1));
    rig.thread().arm(rig.timers(1), TimerKind::retransmit_handshake, now + std::chrono::hours(1));
    rig.thread().disarm(rig.timers(1), TimerKind::retransmit_handshake);
    rig.thread().arm(rig.timers(2), TimerKind::retransmit_handshake,
                     now + std::chrono::milliseconds(50));
    EXPECT_EQ(rig.wait_fired(1), (std::vector<std::size_t>{2}));
    EXPECT_FALSE(rig.timers(1).pending(TimerKind::retransmit_handshake));
    EXPECT_TRUE(rig.timers(0).pending(TimerKind::retransmit_handshake));
}

// The thread has passed the peer in its scan when the arm lands, so the scan
// reports nothing pending: the arm itself must make the thread look again.
TEST(TimerThread, ArmLandingDuringAScanIsNotLost) {
    PeerTimers timers;
    std::mutex mu;
    std::condition_variable cv;
    int scans = 0;
    bool in_first_scan = false, armed = false, fired = false;
    TimerThread thread(steady_engine_clock(), [&](TimePoint now) -> std::int64_t {
        std::unique_lock lock(mu);
        if (++scans == 1) {
            in_first_scan = true;
            cv.notify_all();
            cv.wait(lock, [&] { return armed; });
            return 0;
        }
        const std::int64_t next = fire_due(timers, now, [&](TimerKind, std::int64_t) {
            fired = true;
            cv.notify_all();
        });
        return next;
    });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return in_first_scan; });
    }
    thread.arm(timers, TimerKind::retransmit_handshake,
               Clock::now() + std::chrono::milliseconds(50));
    {
        std::lock_guard guard(mu);
        armed = true;
    }
    cv.notify_all();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired; }));
}

// On a manual clock nothing fires until the clock moves; moving it fires each
// timer on the way with the clock reading its deadline, in deadline order,
// before advance() returns.
TEST(ManualClock, AdvanceFiresEachDueTimerAtItsOwnDeadline) {
    auto clock = std::make_shared<ManualClock>();
    TimerRig rig(clock);
    const TimePoint start = clock->now();
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    rig.thread().arm(rig.timers(0), TimerKind::retransmit_handshake, start + ms(900));
    rig.thread().arm(rig.timers(1), TimerKind::retransmit_handshake, start + ms(300));
    rig.thread().arm(rig.timers(2), TimerKind::retransmit_handshake, start + ms(600));
    EXPECT_EQ(clock->next_deadline(), start + ms(300));

    clock->advance(ms(300) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(rig.fired().empty());
    clock->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(rig.fired(), (std::vector<std::size_t>{1}));
    clock->advance(ms(700));
    EXPECT_EQ(rig.fired(), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(rig.fired_at(),
              (std::vector<TimePoint>{start + ms(300), start + ms(600), start + ms(900)}));
    EXPECT_EQ(clock->now(), start + ms(1000));
    EXPECT_EQ(clock->next_deadline(), std::nullopt);
}

// A timer armed while the clock runs the timers (as an expiry arms the next
// one) fires within the same advance if its deadline is on the way.
TEST(ManualClock, TimerArmedByAFiringTimerFiresWithinTheSameAdvance) {
    auto clock = std::make_shared<ManualClock>();
    PeerTimers timers;
    std::vector<TimePoint> fired;
    std::optional<TimerThread> thread;
    thread.emplace(clock, [&](TimePoint now) -> std::int64_t {
        fire_due(timers, now, [&](TimerKind kind, std::int64_t) {
            fired.push_back(now);
            thread->arm(timers, kind, now + std::chrono::seconds(5));
        });
        return timers.deadline[0].load();
    });
    const TimePoint start = clock->now();
    thread->arm(timers, TimerKind::retransmit_handshake, start + std::chrono::seconds(5));
    clock->advance(std::chrono::seconds(17));
    EXPECT_EQ(fired, (std::vector<TimePoint>{start + std::chrono::seconds(5),
                                             start + std::chrono::seconds(10),
                                             start + std::chrono::seconds(15)}));
    thread->stop();
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(fired.size(), 3u) << "a stopped timer thread is left alone";
}

}  // namespace
}  // namespace wg
