#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>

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

    /// Who takes the packets the stack queues while it handles an injection.
    enum class Replies {
        wake_reader,   ///< a sleeping reader is woken for them
        caller_takes,  ///< no one is woken: the caller lends them right after
    };

    /// For its lifetime, the packets the stack queues for `queue` from the
    /// thread that made it wake no reader, as with Replies::caller_takes: that
    /// thread lends them itself once the scope ends (e.g. the acknowledgements
    /// a read from a connection's receive buffer produces). Scopes nest.
    class CallerTakes {
      public:
        explicit CallerTakes(const LinkQueue& queue) noexcept;
        ~CallerTakes();
        CallerTakes(const CallerTakes&) = delete;
        CallerTakes& operator=(const CallerTakes&) = delete;

        /// Whether the stack queued a packet for the queue since the scope
        /// began (the thread has something to lend).
        bool queued() const noexcept;

      private:
        const LinkQueue* before_;
        bool queued_before_;
    };

    /// Hands one IPv4 packet to the stack and processes it on the calling
    /// thread (replies are queued before it returns). The stack copies what it
    /// keeps. Works after close too.
    virtual void inject_inbound(std::span<const std::byte> packet,
                                Replies replies = Replies::wake_reader) = 0;

    /// How long the stack may hold the acknowledgements of a batch's data.
    enum class HoldAcks {
        to_batch_end,  ///< until the batch ends
        to_flush,      ///< until the calling thread calls flush_inbound, which
                       ///< it does before it waits for more packets
    };

    /// Marks the packets the calling thread injects from begin_inbound_batch to
    /// end_inbound_batch as one batch: the stack may hold the acknowledgements
    /// of in-order data until the batch ends (or, with HoldAcks::to_flush,
    /// over the batches that follow until flush_inbound) and send one per
    /// connection then; readers waiting for data are woken at the batch's end.
    /// `replies` at the end is as for inject_inbound. Use InboundBatch to pair
    /// the calls.
    virtual void begin_inbound_batch(HoldAcks hold = HoldAcks::to_batch_end) { (void)hold; }
    virtual void end_inbound_batch(Replies replies = Replies::wake_reader) { (void)replies; }
    /// The calling thread has injected all it had for now: the acknowledgements
    /// held over its batches go out. `replies` is as for inject_inbound.
    virtual void flush_inbound(Replies replies = Replies::wake_reader) { (void)replies; }

    /// Holds a batch open for its lifetime.
    class InboundBatch {
      public:
        explicit InboundBatch(LinkQueue& link, Replies replies = Replies::wake_reader,
                              HoldAcks hold = HoldAcks::to_batch_end)
            : link_(link), replies_(replies) {
            link_.begin_inbound_batch(hold);
        }
        ~InboundBatch() { link_.end_inbound_batch(replies_); }
        InboundBatch(const InboundBatch&) = delete;
        InboundBatch& operator=(const InboundBatch&) = delete;

      private:
        LinkQueue& link_;
        Replies replies_;
    };

    /// Wakes a blocked reader, drops waiting packets, fails later outbound
    /// writes. Only the first call does anything.
    virtual void close() = 0;

    /// Packets dropped because the queue was full or closed.
    virtual std::size_t dropped() const = 0;
};

}  // namespace tcpip
