#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "link/flow_queue.hpp"
#include "tcpip/link_queue.hpp"

namespace tcpip {

/// What the link hands inbound packets to (the stack's IPv4 input).
class InboundSink {
  public:
    virtual void deliver(std::span<const std::byte> packet, Batch& batch) = 0;

  protected:
    ~InboundSink() = default;
};

class LinkQueueImpl;

/// One pooled packet buffer being filled by the stack. Returns to the pool
/// when dropped without being submitted.
class OutboundBuffer {
  public:
    OutboundBuffer() = default;
    OutboundBuffer(OutboundBuffer&&) noexcept = default;
    OutboundBuffer& operator=(OutboundBuffer&&) noexcept;
    ~OutboundBuffer();

    explicit operator bool() const { return data_ != nullptr; }
    /// Where the packet goes: past the link's head room.
    std::span<std::byte> bytes() const { return {data_.get() + offset_, size_}; }

  private:
    friend class LinkQueueImpl;
    OutboundBuffer(std::unique_ptr<std::byte[]> data, std::size_t offset, std::size_t size,
                   LinkQueueImpl* owner)
        : data_(std::move(data)), offset_(offset), size_(size), owner_(owner) {}
    void release();
    std::unique_ptr<std::byte[]> data_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    LinkQueueImpl* owner_ = nullptr;
};

class LinkQueueImpl final : public LinkQueue {
  public:
    LinkQueueImpl(std::size_t capacity, std::size_t mtu, Room room = {});

    std::size_t mtu() const override { return mtu_; }
    Room room() const override { return room_; }
    std::size_t read_outbound(std::span<const std::span<std::byte>> bufs,
                              std::span<std::size_t> sizes, std::stop_token stop) override;
    bool wait_outbound(std::stop_token stop) override;
    std::size_t lend_outbound(std::span<Lent> out, std::stop_token stop, bool wait = true) override;
    void give_back(std::span<Lent> lent) override;
    using LinkQueue::inject_inbound;
    void inject_inbound(std::span<const std::byte> packet, Batch& batch) override;
    void close() override;
    std::size_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    /// A buffer with buffer_size() bytes for the packet, from the pool.
    OutboundBuffer acquire();
    std::size_t buffer_size() const { return buffer_size_; }
    /// Queues the first `length` bytes of `buffer`. A full or closed queue
    /// drops the packet (counted) and still reports success to the caller. A
    /// sleeping reader is woken, unless `batch` says its caller takes it.
    void submit(OutboundBuffer buffer, std::size_t length, Batch* batch);
    /// Packets waiting right now.
    std::size_t queued() const;

    void attach(InboundSink* sink);
    void detach();

  private:
    friend class OutboundBuffer;
    void recycle(std::unique_ptr<std::byte[]> data);
    void recycle_locked(std::unique_ptr<std::byte[]> data);
    /// Waits (lock held) until a packet waits, `stop` or close.
    void wait_readable(std::unique_lock<std::mutex>& lock, std::stop_token& stop);

    /// data: head room, packet, tail room; length: the packet's.
    using Slot = FlowQueue::Packet;

    const std::size_t capacity_;
    const std::size_t mtu_;
    const std::size_t buffer_size_;
    const Room room_;

    mutable std::mutex mutex_;
    std::condition_variable_any readable_;
    /// Waiting packets, taken in turn per flow.
    FlowQueue waiting_;
    std::vector<std::unique_ptr<std::byte[]>> free_;
    bool closed_ = false;
    std::size_t readers_sleeping_ = 0;
    std::atomic<std::size_t> dropped_{0};

    std::shared_mutex sink_mutex_;
    InboundSink* sink_ = nullptr;
};

}  // namespace tcpip
