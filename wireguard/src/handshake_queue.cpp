#include "handshake_queue.hpp"

#include <algorithm>

namespace wg {

bool HandshakeQueue::push(std::span<const std::uint8_t> message, std::shared_ptr<Endpoint> from) {
    if (message.size() > InitiationLayout::size) return false;
    {
        std::lock_guard guard(mu_);
        if (queue_.size() >= kCapacity) return false;
        HandshakeMessage& m = queue_.emplace_back();
        std::copy(message.begin(), message.end(), m.bytes.begin());
        m.size = message.size();
        m.from = std::move(from);
    }
    cv_.notify_one();
    return true;
}

std::optional<HandshakeMessage> HandshakeQueue::pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return std::nullopt;
    HandshakeMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

std::size_t HandshakeQueue::size() const {
    std::lock_guard guard(mu_);
    return queue_.size();
}

}  // namespace wg
