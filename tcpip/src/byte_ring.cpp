#include "byte_ring.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "page_mapping.hpp"

namespace tcpip {
namespace {

/// Mappings of a new connection's ring size given back by rings that ended,
/// kept for the next rings: under connection churn a ring then neither maps
/// nor faults in fresh pages (a page fault costs far more than the heap block
/// it replaces). At most kKept of them outlive their rings.
class SpareMappings {
  public:
    static constexpr std::size_t kKept = 32;

    std::byte* take() {
        std::lock_guard lock(mutex_);
        return count_ == 0 ? nullptr : spare_[--count_];
    }
    /// False when already full: the caller unmaps it.
    bool keep(std::byte* data) {
        std::lock_guard lock(mutex_);
        if (count_ == spare_.size()) return false;
        spare_[count_++] = data;
        return true;
    }

  private:
    std::mutex mutex_;
    std::array<std::byte*, kKept> spare_{};
    std::size_t count_ = 0;
};

/// Never destroyed: rings that static objects drop at exit may still reach it,
/// and what it holds then goes with the process.
SpareMappings& spare_mappings() {
    static auto* const spare = new SpareMappings;
    return *spare;
}

}  // namespace

void ByteRing::Release::operator()(std::byte* data) const {
    if (mapped_size == 0) {
        delete[] data;
    } else if (mapped_size != kMappedCapacity || !spare_mappings().keep(data)) {
        unmap_pages(data, mapped_size);
    }
}

ByteRing::Storage ByteRing::allocate(std::size_t capacity) {
    if (capacity >= kLeastMappedCapacity) {
        std::byte* mapped = capacity == kMappedCapacity ? spare_mappings().take() : nullptr;
        if (!mapped) mapped = map_pages(capacity);
        if (mapped) return Storage(mapped, Release{capacity});
    }
    return Storage(new std::byte[capacity], Release{});
}

ByteRing::ByteRing(std::size_t capacity)
    : data_(allocate(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

void ByteRing::write_at(std::size_t offset, std::span<const std::byte> data) {
    std::size_t pos = (head_ + offset) % capacity_;
    const std::size_t first = std::min(data.size(), capacity_ - pos);
    std::memcpy(data_.get() + pos, data.data(), first);
    if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

std::array<std::span<const std::byte>, 2> ByteRing::pieces(std::size_t n,
                                                           std::size_t offset) const {
    offset = std::min(offset, size_);
    n = std::min(n, size_ - offset);
    const std::size_t pos = (head_ + offset) % capacity_;
    const std::size_t first = std::min(n, capacity_ - pos);
    return {std::span<const std::byte>(data_.get() + pos, first),
            std::span<const std::byte>(data_.get(), n - first)};
}

std::array<std::span<std::byte>, 2> ByteRing::room(std::size_t n) {
    n = std::min(n, free());
    const std::size_t tail = (head_ + size_) % capacity_;
    const std::size_t first = std::min(n, capacity_ - tail);
    return {std::span<std::byte>(data_.get() + tail, first),
            std::span<std::byte>(data_.get(), n - first)};
}

void ByteRing::copy_out(std::size_t offset, std::span<std::byte> out) const {
    std::size_t pos = (head_ + offset) % capacity_;
    const std::size_t first = std::min(out.size(), capacity_ - pos);
    std::memcpy(out.data(), data_.get() + pos, first);
    if (first < out.size()) std::memcpy(out.data() + first, data_.get(), out.size() - first);
}

void ByteRing::consume(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
}

void ByteRing::grow(std::size_t new_capacity) {
    if (new_capacity <= capacity_) return;
    Storage bigger = allocate(new_capacity);
    copy_out(0, std::span(bigger.get(), capacity_));
    data_ = std::move(bigger);
    capacity_ = new_capacity;
    head_ = 0;
}

}  // namespace tcpip
