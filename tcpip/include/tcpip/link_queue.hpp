#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

namespace tcpip {

class Stack;

/// The link between the stack and whatever carries its packets: no link
/// header, no offloads. Outbound, a queue of at most `capacity` packets that a
/// reader drains; inbound, synchronous injection of IPv4 packets into the stack.
class LinkQueue {
public:
    static std::shared_ptr<LinkQueue> create(std::size_t capacity = 512, std::size_t mtu = 1420);
    virtual ~LinkQueue() = default;

    virtual std::size_t mtu() const = 0;

    /// Blocks until at least one outbound packet waits, `stop` is requested or
    /// the queue is closed. Copies up to bufs.size() packets, packet i into
    /// bufs[i] (cut to its size), its full-or-cut length into sizes[i], and
    /// releases them. Returns the count; 0 when stopped or closed (a read racing
    /// with those may still return packets already waiting).
    virtual std::size_t read_outbound(std::span<const std::span<std::byte>> bufs,
                                      std::span<std::size_t> sizes, std::stop_token stop) = 0;

    /// Hands one IPv4 packet to the stack and processes it on the calling
    /// thread (replies are queued before it returns). The stack copies what it
    /// keeps. Works after close too.
    virtual void inject_inbound(std::span<const std::byte> packet) = 0;

    /// Wakes a blocked reader, drops waiting packets, fails later outbound
    /// writes. Only the first call does anything.
    virtual void close() = 0;

    /// Packets dropped because the queue was full or closed.
    virtual std::size_t dropped() const = 0;
};

}  // namespace tcpip
