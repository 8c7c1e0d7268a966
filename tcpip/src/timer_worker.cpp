#include "timer_worker.hpp"

namespace tcpip {

void TimerWorker::schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when) {
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        earliest = heap_.empty() || when < heap_.top().when;
        heap_.push(Entry{when, std::move(target)});
    }
    if (earliest) wake_.notify_one();
}

void TimerWorker::post_local(std::span<const std::byte> packet) {
    {
        std::lock_guard lock(mutex_);
        local_.emplace_back(packet.begin(), packet.end());
    }
    wake_.notify_one();
}

void TimerWorker::run(std::stop_token stop) {
    std::vector<std::shared_ptr<TimerTarget>> due;
    std::vector<std::vector<std::byte>> packets;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (local_.empty()) {
            if (heap_.empty()) {
                wake_.wait(lock, stop, [&] { return !local_.empty() || !heap_.empty(); });
            } else {
                const auto until = heap_.top().when;
                wake_.wait_until(lock, stop, until,
                                 [&] { return !local_.empty() || heap_.top().when < until; });
            }
            if (stop.stop_requested()) break;
        }
        packets.swap(local_);
        const auto now = Clock::now();
        while (!heap_.empty() && heap_.top().when <= now) {
            if (auto t = heap_.top().target.lock()) due.push_back(std::move(t));
            heap_.pop();
        }
        lock.unlock();
        for (const auto& p : packets) deliver_(p);
        packets.clear();
        for (const auto& t : due) t->on_timer(now);
        due.clear();
        lock.lock();
    }
}

}  // namespace tcpip
