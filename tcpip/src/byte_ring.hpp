#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace tcpip {

/// A growable byte ring. Bytes [0, size()) from the head are "committed";
/// write_at may also place bytes past them (out-of-order data) as long as they
/// stay within the capacity, and commit() later takes them in.
///
/// A ring of kLeastMappedCapacity bytes or more lives in a mapping of its own
/// rather than on the heap, so that dropping or growing it gives its memory
/// back to the system at once: a process whose connections have ended shrinks
/// without having to trim the allocator's arenas, and the pages of a ring no
/// byte has reached yet take no memory (a heap block's bookkeeping touches
/// them). A few mappings of kMappedCapacity, a new connection's size, are kept
/// for the next connections. Smaller rings, and larger ones when the system
/// refuses a mapping, come from the heap.
class ByteRing {
  public:
    static constexpr std::size_t kLeastMappedCapacity = 16 * 1024;
    static constexpr std::size_t kMappedCapacity = 64 * 1024;

    explicit ByteRing(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::size_t free() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }

    /// Writes `data` at `offset` bytes past the head (offset + size <= capacity).
    void write_at(std::size_t offset, std::span<const std::byte> data);
    /// Takes `n` more bytes (already written by write_at) into the committed part.
    void commit(std::size_t n) { size_ += n; }
    /// `n` committed bytes starting `offset` bytes past the head, where they
    /// lie: one piece, or two when they wrap round the end.
    std::array<std::span<const std::byte>, 2> pieces(std::size_t n, std::size_t offset = 0) const;
    /// The first `n` bytes (n <= free()) of the room past the committed
    /// bytes, for append-in-place: fill them, then commit().
    std::array<std::span<std::byte>, 2> room(std::size_t n);
    /// Copies out.size() bytes starting `offset` bytes past the head.
    void copy_out(std::size_t offset, std::span<std::byte> out) const;
    /// Drops `n` bytes from the head.
    void consume(std::size_t n);
    /// Enlarges the ring, keeping every byte within the old capacity in place
    /// relative to the head.
    void grow(std::size_t new_capacity);

    /// Whether the bytes live in a mapping of their own (for the tests).
    bool mapped() const { return data_.get_deleter().mapped_size != 0; }

  private:
    /// Frees the bytes where they came from: the mapping of mapped_size
    /// bytes, or the heap when that is 0.
    struct Release {
        std::size_t mapped_size = 0;
        void operator()(std::byte* data) const;
    };
    using Storage = std::unique_ptr<std::byte[], Release>;

    static Storage allocate(std::size_t capacity);

    Storage data_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tcpip
