#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "messages.hpp"
#include "wg/bind.hpp"

namespace wg {

/// A handshake message (initiation, response or cookie reply) on its way
/// from a receive thread to the handshake thread.
struct HandshakeMessage {
    std::array<std::uint8_t, InitiationLayout::size> bytes{};
    std::size_t size = 0;
    std::shared_ptr<Endpoint> from;

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

/// Bounded: a message arriving when it is full is dropped.
class HandshakeQueue {
  public:
    static constexpr std::size_t kCapacity = 1024;
    /// From this many waiting messages on, the device counts as under load.
    static constexpr std::size_t kUnderLoad = kCapacity / 8;

    /// False if the queue was full and the message was dropped.
    bool push(std::span<const std::uint8_t> message, std::shared_ptr<Endpoint> from);
    /// Blocks until a message arrives or `stop` is requested.
    std::optional<HandshakeMessage> pop(std::stop_token stop);
    std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<HandshakeMessage> queue_;
};

}  // namespace wg
