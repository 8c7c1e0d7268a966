#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wg {

/// The engine's monotonic time line.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// Where an engine reads the time, and who runs its timers. The default reads
/// the monotonic clock and leaves the timers to a thread of the engine that
/// sleeps until each falls due; a ManualClock runs them itself as it is moved.
class EngineClock {
  public:
    /// Fires what is due at `now`; returns the earliest deadline still set
    /// (nanoseconds since the clock's epoch, 0 if none).
    using RunDue = std::function<std::int64_t(TimePoint now)>;

    virtual ~EngineClock() = default;
    virtual TimePoint now() const = 0;
    /// Takes over running `run_due` for `owner` as the time moves, and says
    /// so; false leaves the engine to run a thread of its own.
    virtual bool attach(const void* owner, RunDue run_due) = 0;
    /// Stops running `owner`'s timers; once it returns none of them is running.
    virtual void detach(const void* owner) = 0;
};

/// The monotonic clock, shared by every engine that is given no other.
std::shared_ptr<EngineClock> steady_engine_clock();

/// A clock that stands still until it is moved: every engine on it sees the
/// same time, and their timers fire on the thread that moves it.
class ManualClock final : public EngineClock {
  public:
    explicit ManualClock(TimePoint start = Clock::now());

    TimePoint now() const override;
    bool attach(const void* owner, RunDue run_due) override;
    void detach(const void* owner) override;

    /// Moves the time forward by `by`. Each timer due on the way fires with the
    /// clock reading its deadline, in deadline order (those it arms included),
    /// before this returns; the clock then reads the start plus `by`.
    void advance(Clock::duration by);
    /// The earliest deadline any engine on the clock has set (after firing
    /// what is due now), or nullopt if none has one.
    std::optional<TimePoint> next_deadline();

  private:
    /// Runs every attached engine's due timers at the current time; returns
    /// the earliest deadline left (0 if none). Called with mu_ held.
    std::int64_t run_all();

    std::atomic<Clock::rep> now_;
    std::mutex mu_;
    std::vector<std::pair<const void*, RunDue>> attached_;
};

}  // namespace wg
