#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace tcpip {

/// Where a stack takes the time from: every timer, round-trip sample and
/// timestamp of its connections reads it here.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

/// The steady clock: the time of the machine.
class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

/// The time as a test sets it. It moves only when advanced, and a stack on
/// it fires no timer by itself: `advance` fires every timer that falls due on
/// the way, each at its own deadline and in their order, on the calling
/// thread, before it returns. So a test asks "what does the connection do at
/// time T" and checks the answer without a thread sleeping.
class ManualClock final : public Clock {
  public:
    /// Deadlines kept on this clock: a stack's timer heap.
    class Timers {
      public:
        virtual std::optional<time_point> next_deadline() = 0;
        /// Runs what is due at `now` (the clock reads `now` meanwhile).
        virtual void fire_due(time_point now) = 0;

      protected:
        ~Timers() = default;
    };

    /// Starts at the steady clock's present, so deadlines a test computes
    /// from either clock are near each other.
    ManualClock() : now_(std::chrono::steady_clock::now()) {}

    time_point now() const override;
    /// Moves the time forward by `by`, firing what falls due on the way.
    void advance(duration by);
    /// The earliest deadline of the timers on this clock, if any.
    std::optional<time_point> next_deadline() const;

    /// A stack's timers join the clock when the stack is made and leave it
    /// before the stack goes; neither happens while another thread advances.
    void attach(Timers& timers);
    void detach(Timers& timers);

  private:
    mutable std::mutex mutex_;
    time_point now_;
    std::vector<Timers*> timers_;
    /// One advance at a time.
    std::mutex advancing_;
};

}  // namespace tcpip
