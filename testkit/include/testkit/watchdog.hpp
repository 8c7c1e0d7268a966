#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace testkit {

/// A stop source that requests stop once `limit` has passed, unless destroyed
/// first: a bound against hangs in blocking calls (given `token()`, or through
/// a std::stop_callback on it), or a stop that lands while a call is under way.
/// Its thread sleeps on a condition variable, so destruction ends it at once.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : thread_([this, limit](std::stop_token own) {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, own, limit, [] { return false; })) {
                  if (!own.stop_requested()) source_.request_stop();
              }
          }) {}

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool fired() const { return source_.stop_requested(); }

  private:
    std::stop_source source_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace testkit
