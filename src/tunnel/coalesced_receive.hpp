#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tunnel/udp_address.hpp"

namespace quro {

/// The datagrams of one coalesced receive: back-to-back datagrams of one
/// segment size (the last may be shorter), all from one sender, handed out to
/// the caller's buffers over as many receives as it takes. The buffer is made
/// once, so receiving allocates nothing. One receiver at a time.
class CoalescedReceive {
  public:
    /// `capacity`: the most bytes one coalesced receive may hold.
    explicit CoalescedReceive(std::size_t capacity) : buffer_(capacity) {}

    /// Where the system writes the next coalesced receive; only while empty().
    std::span<std::byte> buffer() { return buffer_; }

    /// Takes the `bytes` received into buffer() from `from`, one datagram
    /// every `segment` bytes (0: all of them are one datagram).
    void fill(std::size_t bytes, std::size_t segment, const UdpAddress& from);

    bool empty() const { return next_ == end_; }

    /// Copies the waiting datagrams, in order, one into each of bufs (cut to
    /// the buffer's size, as a plain receive cuts them), sets sizes and from,
    /// and returns how many; the rest wait for the next call.
    std::size_t take(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                     std::span<UdpAddress> from);

  private:
    std::vector<std::byte> buffer_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    std::size_t segment_ = 0;
    UdpAddress from_;
};

}  // namespace quro
