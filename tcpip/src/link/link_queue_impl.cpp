#include "link/link_queue_impl.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tcpip {

namespace {
// ICMP errors need 576 bytes even on a link with a smaller MTU.
constexpr std::size_t kMinBufferSize = 576;
// Buffers kept in the pool beyond the queue's own capacity.
constexpr std::size_t kSpareBuffers = 64;
}  // namespace

std::shared_ptr<LinkQueue> LinkQueue::create(std::size_t capacity, std::size_t mtu, Room room) {
    return std::make_shared<LinkQueueImpl>(capacity, mtu, room);
}

OutboundBuffer& OutboundBuffer::operator=(OutboundBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
        offset_ = other.offset_;
        size_ = other.size_;
        owner_ = other.owner_;
    }
    return *this;
}

OutboundBuffer::~OutboundBuffer() {
    release();
}

void OutboundBuffer::release() {
    if (data_ && owner_ != nullptr) owner_->recycle(std::move(data_));
    data_.reset();
}

LinkQueueImpl::LinkQueueImpl(std::size_t capacity, std::size_t mtu, Room room)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      mtu_(mtu),
      buffer_size_(std::max(mtu, kMinBufferSize)),
      room_(room),
      waiting_(capacity_) {}

OutboundBuffer LinkQueueImpl::acquire() {
    std::unique_ptr<std::byte[]> data;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            data = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!data) {
        data = std::make_unique_for_overwrite<std::byte[]>(room_.head + buffer_size_ + room_.tail);
    }
    return OutboundBuffer(std::move(data), room_.head, buffer_size_, this);
}

void LinkQueueImpl::recycle_locked(std::unique_ptr<std::byte[]> data) {
    if (free_.size() < capacity_ + kSpareBuffers) free_.push_back(std::move(data));
}

void LinkQueueImpl::recycle(std::unique_ptr<std::byte[]> data) {
    std::lock_guard lock(mutex_);
    recycle_locked(std::move(data));
}

void LinkQueue::inject_inbound(std::span<const std::byte> packet) {
    Batch batch;
    inject_inbound(packet, batch);
    batch.end_run();
}

void LinkQueueImpl::submit(OutboundBuffer buffer, std::size_t length, Batch* batch) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || waiting_.full()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            recycle_locked(std::move(buffer.data_));
            return;
        }
        length = std::min(length, buffer_size_);
        const std::uint32_t flow =
            FlowQueue::flow_of(std::span(buffer.data_.get() + room_.head, length));
        waiting_.push({std::move(buffer.data_), length}, flow);
        wake = readers_sleeping_ > 0;
    }
    if (batch != nullptr && batch->takes_from_ == this) {
        batch->queued_ = true;
        wake = false;
    }
    if (wake) readable_.notify_all();
}

std::size_t LinkQueueImpl::queued() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void LinkQueueImpl::wait_readable(std::unique_lock<std::mutex>& lock, std::stop_token& stop) {
    if (waiting_.size() > 0 || closed_) return;
    ++readers_sleeping_;
    readable_.wait(lock, stop, [&] { return waiting_.size() > 0 || closed_; });
    --readers_sleeping_;
}

std::size_t LinkQueueImpl::read_outbound(std::span<const std::span<std::byte>> bufs,
                                         std::span<std::size_t> sizes, std::stop_token stop) {
    const std::size_t want = std::min(bufs.size(), sizes.size());
    if (want == 0) return 0;
    constexpr std::size_t kChunk = 64;
    std::array<Slot, kChunk> taken;
    std::size_t done = 0;
    std::unique_lock lock(mutex_);
    wait_readable(lock, stop);
    while (done < want && waiting_.size() > 0) {
        const std::size_t n = std::min({want - done, waiting_.size(), kChunk});
        for (std::size_t i = 0; i < n; ++i) taken[i] = waiting_.pop();
        lock.unlock();
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<std::byte> out = bufs[done + i];
            const std::size_t len = std::min(out.size(), taken[i].length);
            std::copy_n(taken[i].data.get() + room_.head, len, out.data());
            sizes[done + i] = len;
        }
        lock.lock();
        for (std::size_t i = 0; i < n; ++i) recycle_locked(std::move(taken[i].data));
        done += n;
    }
    return done;
}

bool LinkQueueImpl::wait_outbound(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    wait_readable(lock, stop);
    return waiting_.size() > 0;
}

std::size_t LinkQueueImpl::lend_outbound(std::span<Lent> out, std::stop_token stop, bool wait) {
    if (out.empty()) return 0;
    std::unique_lock lock(mutex_);
    if (wait) wait_readable(lock, stop);
    const std::size_t n = std::min(out.size(), waiting_.size());
    for (std::size_t i = 0; i < n; ++i) {
        Slot slot = waiting_.pop();
        out[i].packet = {slot.data.get() + room_.head, slot.length};
        out[i].storage = std::move(slot.data);
    }
    return n;
}

void LinkQueueImpl::give_back(std::span<Lent> lent) {
    std::lock_guard lock(mutex_);
    for (Lent& packet : lent) {
        if (packet.storage) recycle_locked(std::move(packet.storage));
        packet.packet = {};
    }
}

void LinkQueueImpl::inject_inbound(std::span<const std::byte> packet, Batch& batch) {
    std::shared_lock lock(sink_mutex_);
    if (sink_ != nullptr) sink_->deliver(packet, batch);
}

void LinkQueueImpl::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        while (waiting_.size() > 0) recycle_locked(waiting_.pop().data);
    }
    readable_.notify_all();
}

void LinkQueueImpl::attach(InboundSink* sink) {
    std::unique_lock lock(sink_mutex_);
    sink_ = sink;
}

void LinkQueueImpl::detach() {
    std::unique_lock lock(sink_mutex_);
    sink_ = nullptr;
}

}  // namespace tcpip
