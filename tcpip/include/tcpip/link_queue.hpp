#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

#include "tcpip/batch.hpp"

namespace tcpip {

class Stack;

/// Bytes every outbound buffer keeps free before and after its packet, so
/// that a reader can wrap the packet where it lies (a tunnel's header in
/// front, padding and an authentication tag behind).
struct LinkRoom {
    std::size_t head = 0;
    std::size_t tail = 0;
};

/// The link between the stack and whatever carries its packets: no link
/// header, no offloads. Outbound, a queue of at most `capacity` packets that a
/// reader drains, taking flows in turn (each flow's packets keep their order,
/// and a connection's few packets do not wait behind another's backlog);
/// inbound, synchronous injection of IPv4 packets into the stack.
class LinkQueue {
  public:
    using Room = LinkRoom;

    /// One outbound packet lent to the reader in the queue's own memory:
    /// `packet` lies inside `storage` with at least room().head bytes before it
    /// and room().tail bytes after it, all of which the reader may overwrite.
    /// Handed back with give_back; dropped instead, it is only freed.
    struct Lent {
        std::unique_ptr<std::byte[]> storage;
        std::span<std::byte> packet;
    };

    static std::shared_ptr<LinkQueue> create(std::size_t capacity = 512, std::size_t mtu = 1420,
                                             Room room = {});
    virtual ~LinkQueue() = default;

    virtual std::size_t mtu() const = 0;
    virtual Room room() const = 0;

    /// Blocks until at least one outbound packet waits, `stop` is requested or
    /// the queue is closed. Copies up to bufs.size() packets, packet i into
    /// bufs[i] (cut to its size), its full-or-cut length into sizes[i], and
    /// releases them. Returns the count; 0 when stopped or closed (a read racing
    /// with those may still return packets already waiting).
    virtual std::size_t read_outbound(std::span<const std::span<std::byte>> bufs,
                                      std::span<std::size_t> sizes, std::stop_token stop) = 0;

    /// Blocks until at least one outbound packet waits (true), or `stop` is
    /// requested or the queue is closed (false).
    virtual bool wait_outbound(std::stop_token stop) = 0;

    /// Like read_outbound without the copy: moves up to out.size() waiting
    /// packets into `out` and returns the count. With `wait`, blocks first as
    /// read_outbound does; without, returns 0 at once when none waits.
    virtual std::size_t lend_outbound(std::span<Lent> out, std::stop_token stop,
                                      bool wait = true) = 0;

    /// Takes lent packets' memory back for reuse (emptying each entry).
    virtual void give_back(std::span<Lent> lent) = 0;

    /// Hands one IPv4 packet to the stack and processes it on the calling
    /// thread (replies are queued before it returns) as part of `batch`. The
    /// stack copies what it keeps. Works after close too.
    virtual void inject_inbound(std::span<const std::byte> packet, Batch& batch) = 0;
    /// The same, as a batch of its own.
    void inject_inbound(std::span<const std::byte> packet);

    /// Wakes a blocked reader, drops waiting packets, fails later outbound
    /// writes. Only the first call does anything.
    virtual void close() = 0;

    /// Packets dropped because the queue was full or closed.
    virtual std::size_t dropped() const = 0;
};

}  // namespace tcpip
