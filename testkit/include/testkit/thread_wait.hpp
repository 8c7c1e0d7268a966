#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testkit {

/// A thread as another thread can look at it.
struct ThreadRef {
    std::int64_t id = 0;
};

/// The calling thread.
ThreadRef this_thread();

/// Waits (bounded by `limit`) until `thread` is asleep in a wait for a lock or
/// a condition (a futex on Linux), and says whether it got there. A test that
/// wakes a thread calls this first, so a wake-up that lands before the thread
/// blocks cannot make the test pass. Windows shows a test no other thread's
/// wait: there the thread is given a moment to reach it.
bool wait_until_blocked(ThreadRef thread,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Whether `thread` is asleep in such a wait now. A thread woken by a call
/// that has returned is runnable, not asleep. Windows cannot tell: true.
bool blocked(ThreadRef thread);

/// Waits, polling, until `ready` holds or `limit` passes; returns the last answer.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testkit
