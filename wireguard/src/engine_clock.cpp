#include "wg/engine_clock.hpp"

#include <algorithm>

namespace wg {
namespace {

class SteadyClock final : public EngineClock {
  public:
    TimePoint now() const override { return Clock::now(); }
    bool attach(const void*, RunDue) override { return false; }
    void detach(const void*) override {}
};

}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

TimePoint ManualClock::now() const {
    return TimePoint(Clock::duration(now_.load()));
}

bool ManualClock::attach(const void* owner, RunDue run_due) {
    std::lock_guard guard(mu_);
    attached_.emplace_back(owner, std::move(run_due));
    return true;
}

void ManualClock::detach(const void* owner) {
    std::lock_guard guard(mu_);
    std::erase_if(attached_, [owner](const auto& entry) { return entry.first == owner; });
}

std::int64_t ManualClock::run_all() {
    const TimePoint at = now();
    std::int64_t earliest = 0;
    for (auto& [owner, run_due] : attached_) {
        const std::int64_t next = run_due(at);
        if (next != 0 && (earliest == 0 || next < earliest)) earliest = next;
    }
    return earliest;
}

std::optional<TimePoint> ManualClock::next_deadline() {
    std::lock_guard guard(mu_);
    const std::int64_t next = run_all();
    if (next == 0) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
}

void ManualClock::advance(Clock::duration by) {
    std::lock_guard guard(mu_);
    const TimePoint target = now() + by;
    for (;;) {
        const std::int64_t next = run_all();
        if (now() >= target) return;
        TimePoint step = target;
        if (next != 0)
            step = std::min(target, TimePoint(std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::nanoseconds(next))));
        now_.store(std::max(step, now()).time_since_epoch().count());
    }
}

}  // namespace wg
