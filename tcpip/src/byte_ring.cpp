#include "byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tcpip {

ByteRing::ByteRing(std::size_t capacity)
    : data_(std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

void ByteRing::write_at(std::size_t offset, std::span<const std::byte> data) {
    std::size_t pos = (head_ + offset) % capacity_;
    const std::size_t first = std::min(data.size(), capacity_ - pos);
    std::memcpy(data_.get() + pos, data.data(), first);
    if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

std::array<std::span<const std::byte>, 2> ByteRing::pieces(std::size_t n, std::size_t offset) const {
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
    return {std::span<std::byte>(data_.get() + tail, first), std::span<std::byte>(data_.get(), n - first)};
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
    auto bigger = std::make_unique_for_overwrite<std::byte[]>(new_capacity);
    copy_out(0, std::span(bigger.get(), capacity_));
    data_ = std::move(bigger);
    capacity_ = new_capacity;
    head_ = 0;
}

}  // namespace tcpip
