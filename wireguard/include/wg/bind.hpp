#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wg/error.hpp"

namespace wg {

/// A remote UDP address as the transport knows it. Immutable once made.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual void clear_src() = 0;
    /// Address bytes then port; a process-local key for the sender's address.
    virtual std::vector<std::uint8_t> dst_to_bytes() const = 0;
    virtual std::string dst_to_string() const = 0;
    virtual std::string dst_ip() const = 0;
    virtual std::string src_ip() const = 0;
    virtual std::string src_to_string() const = 0;
};

/// Called on the receiving thread each time a receive is about to block.
using BeforeWaiting = std::function<void()>;

/// Receives a batch of datagrams: blocks until at least one arrives, fills
/// bufs[i], sizes[i] and endpoints[i] for each, returns the count. Each time
/// it finds nothing waiting, it calls `before_waiting` before it blocks (the
/// caller's moment to finish what the datagrams so far left to do). Once the
/// socket is closed: Error::Kind::closed.
using ReceiveFunc = std::function<std::expected<std::size_t, Error>(
    std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
    std::span<std::shared_ptr<Endpoint>> endpoints, const BeforeWaiting& before_waiting)>;

struct OpenResult {
    std::vector<ReceiveFunc> receivers;
    std::uint16_t port = 0;
};

/// The datagram transport the engine sends and receives through.
class Bind {
  public:
    virtual ~Bind() = default;
    virtual std::expected<void, Error> close() = 0;
    virtual std::expected<OpenResult, Error> open(std::uint16_t port) = 0;
    virtual std::expected<std::shared_ptr<Endpoint>, Error> parse_endpoint(
        std::string_view text) = 0;
    /// Sends every datagram in `datagrams` to `to`, in order.
    virtual std::expected<void, Error> send(std::span<const std::span<const std::byte>> datagrams,
                                            const Endpoint& to) = 0;
    virtual std::expected<void, Error> set_mark(std::uint32_t mark) = 0;
    /// How many datagrams one send or receive call is worth offering.
    virtual std::size_t batch_size() const = 0;
};

}  // namespace wg
