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
/// references; a target that went away is skipped.
class TimerWorker {
  public:
    using Clock = std::chrono::steady_clock;
    using LocalDelivery = std::function<void(std::span<const std::byte>)>;

    explicit TimerWorker(LocalDelivery deliver) : deliver_(std::move(deliver)) {}

    void schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when);
    /// Queues a packet for delivery to this stack from the worker thread.
    void post_local(std::span<const std::byte> packet);
    /// The worker thread's body; returns when `stop` is requested.
    void run(std::stop_token stop);

  private:
    struct Entry {
        Clock::time_point when;
        std::weak_ptr<TimerTarget> target;
        bool operator>(const Entry& other) const { return when > other.when; }
    };

    LocalDelivery deliver_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    std::vector<std::vector<std::byte>> local_;
};

}  // namespace tcpip
