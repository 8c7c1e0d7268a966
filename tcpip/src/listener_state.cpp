#include "listener_state.hpp"

#include <utility>

namespace tcpip {

void ListenerState::push(std::shared_ptr<TcpConnection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;  // dropping it closes it
        queue_.push_back(std::move(connection));
    }
    ready_.notify_one();
}

std::expected<std::shared_ptr<TcpConnection>, Error> ListenerState::pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    if (!queue_.empty()) {
        auto c = std::move(queue_.front());
        queue_.pop_front();
        return c;
    }
    if (closed_) return std::unexpected(Error{Errc::closed});
    return std::unexpected(Error{Errc::cancelled});
}

void ListenerState::close() {
    std::deque<std::shared_ptr<TcpConnection>> drop;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        drop.swap(queue_);
    }
    ready_.notify_all();
}

bool ListenerState::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace tcpip
