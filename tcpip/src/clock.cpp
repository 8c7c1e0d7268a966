#include "tcpip/clock.hpp"

#include <algorithm>

namespace tcpip {

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(duration by) {
    std::lock_guard one_at_a_time(advancing_);
    std::vector<Timers*> all;
    time_point until;
    {
        std::lock_guard lock(mutex_);
        until = now_ + by;
        all = timers_;
    }
    for (;;) {
        // The earliest deadline still within reach; firing one timer may
        // set others, earlier ones included, so it is looked for anew.
        Timers* first = nullptr;
        std::optional<time_point> when;
        for (Timers* t : all) {
            const auto next = t->next_deadline();
            if (next && (!when || *next < *when)) {
                when = next;
                first = t;
            }
        }
        if (!when || *when > until) break;
        time_point at;
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, *when);
            at = now_;
        }
        first->fire_due(at);
    }
    std::lock_guard lock(mutex_);
    now_ = until;
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
    std::vector<Timers*> all;
    {
        std::lock_guard lock(mutex_);
        all = timers_;
    }
    std::optional<time_point> when;
    for (Timers* t : all) {
        const auto next = t->next_deadline();
        if (next && (!when || *next < *when)) when = next;
    }
    return when;
}

void ManualClock::attach(Timers& timers) {
    std::lock_guard lock(mutex_);
    timers_.push_back(&timers);
}

void ManualClock::detach(Timers& timers) {
    std::lock_guard lock(mutex_);
    std::erase(timers_, &timers);
}

}  // namespace tcpip
