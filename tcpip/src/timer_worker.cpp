#include "timer_worker.hpp"

namespace tcpip {

TimerWorker::TimerWorker(std::shared_ptr<tcpip::Clock> clock, LocalDelivery deliver)
    : clock_(std::move(clock)),
      manual_(dynamic_cast<ManualClock*>(clock_.get())),
      deliver_(std::move(deliver)) {
    if (manual_ != nullptr) manual_->attach(*this);
}

TimerWorker::~TimerWorker() {
    if (manual_ != nullptr) manual_->detach(*this);
}

void TimerWorker::schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when) {
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        earliest = heap_.empty() || when < heap_.top().when;
        heap_.push(Entry{when, std::move(target)});
    }
    if (earliest && manual_ == nullptr) wake_.notify_one();
}

void TimerWorker::post_local(std::span<const std::byte> packet) {
    {
        std::lock_guard lock(mutex_);
        local_.emplace_back(packet.begin(), packet.end());
    }
    wake_.notify_one();
}

void TimerWorker::take_due(Clock::time_point now, std::vector<std::shared_ptr<TimerTarget>>& due) {
    while (!heap_.empty() && heap_.top().when <= now) {
        if (auto t = heap_.top().target.lock()) due.push_back(std::move(t));
        heap_.pop();
    }
}

std::optional<TimerWorker::Clock::time_point> TimerWorker::next_deadline() {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    return heap_.top().when;
}

void TimerWorker::fire_due(Clock::time_point now) {
    std::vector<std::shared_ptr<TimerTarget>> due;
    {
        std::lock_guard lock(mutex_);
        take_due(now, due);
    }
    for (const auto& t : due) t->on_timer(now);
}

void TimerWorker::run(std::stop_token stop) {
    std::vector<std::shared_ptr<TimerTarget>> due;
    std::vector<std::vector<std::byte>> packets;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (local_.empty()) {
            if (heap_.empty() || manual_ != nullptr) {
                wake_.wait(lock, stop, [&] {
                    return !local_.empty() || (manual_ == nullptr && !heap_.empty());
                });
            } else {
                const auto until = heap_.top().when;
                wake_.wait_until(lock, stop, until,
                                 [&] { return !local_.empty() || heap_.top().when < until; });
            }
            if (stop.stop_requested()) break;
        }
        packets.swap(local_);
        const auto now = clock_->now();
        if (manual_ == nullptr) take_due(now, due);
        lock.unlock();
        for (const auto& p : packets) deliver_(p);
        packets.clear();
        for (const auto& t : due) t->on_timer(now);
        due.clear();
        lock.lock();
    }
}

}  // namespace tcpip
