#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <stop_token>
#include <vector>

#include "tcpip/clock.hpp"

namespace tcpip {

/// Something with deadlines: told when one may have passed.
class TimerTarget {
  public:
    using Clock = std::chrono::steady_clock;
    virtual void on_timer(Clock::time_point now) = 0;

  protected:
    ~TimerTarget() = default;
};

/// The stack's one worker: a deadline heap for every connection's timers and
/// the queue of packets the stack sends to its own addresses. Entries hold weak
/// references; a target that went away is skipped. On a ManualClock the
/// worker's thread only delivers packets: the timers fire as the clock is
/// advanced.
class TimerWorker final : private ManualClock::Timers {
  public:
    using Clock = std::chrono::steady_clock;
    using LocalDelivery = std::function<void(std::span<const std::byte>)>;

    TimerWorker(std::shared_ptr<tcpip::Clock> clock, LocalDelivery deliver);
    ~TimerWorker();
    TimerWorker(const TimerWorker&) = delete;
    TimerWorker& operator=(const TimerWorker&) = delete;

    void schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when);
    /// Queues a packet for delivery to this stack from the worker thread.
    void post_local(std::span<const std::byte> packet);
    /// The worker thread's body; returns when `stop` is requested.
    void run(std::stop_token stop);

  private:
    std::optional<Clock::time_point> next_deadline() override;
    void fire_due(Clock::time_point now) override;
    /// Takes the targets due at `now` off the heap (under mutex_).
    void take_due(Clock::time_point now, std::vector<std::shared_ptr<TimerTarget>>& due);

    struct Entry {
        Clock::time_point when;
        std::weak_ptr<TimerTarget> target;
        bool operator>(const Entry& other) const { return when > other.when; }
    };

    const std::shared_ptr<tcpip::Clock> clock_;
    /// The clock, when it is a ManualClock.
    ManualClock* const manual_;
    LocalDelivery deliver_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    std::vector<std::vector<std::byte>> local_;
};

}  // namespace tcpip
