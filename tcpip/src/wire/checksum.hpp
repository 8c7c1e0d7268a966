#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tcpip/address.hpp"

namespace tcpip::wire {

/// Running ones'-complement sum of 16-bit big-endian words (RFC 1071), over
/// pieces of any length, each taken where the previous one ended.
class Checksum {
  public:
    void add(std::span<const std::byte> data);
    /// Copies `from` to `to` (as long) and adds it, reading it once.
    void copy_and_add(std::span<std::byte> to, std::span<const std::byte> from);
    /// Adds a sum taken over the bytes that follow those summed so far.
    void add(const Checksum& following);
    /// A word at an even offset: only while the bytes summed so far are even
    /// in number.
    void add16(std::uint16_t word) { sum_ += word; }
    void add_address(const Ipv4Address& a);
    /// The value to store in a checksum field.
    std::uint16_t finish() const;

  private:
    /// Adds the folded sum, in network order, of a piece of bytes that
    /// follows those summed so far.
    void add_folded(std::uint16_t sum, bool odd_length);

    std::uint64_t sum_ = 0;
    /// Whether the bytes summed so far are odd in number: the next piece's
    /// bytes then sit in the other half of each word.
    bool odd_ = false;
};

/// Checksum of `data` alone.
std::uint16_t internet_checksum(std::span<const std::byte> data);

/// The running sum of the IPv4 pseudo header that a transport checksum covers
/// first, for a segment of `length` bytes.
Checksum pseudo_header_sum(const Ipv4Address& source, const Ipv4Address& destination,
                           std::uint8_t protocol, std::size_t length);

/// TCP or other transport checksum over the IPv4 pseudo header and `segment`.
std::uint16_t transport_checksum(const Ipv4Address& source, const Ipv4Address& destination,
                                 std::uint8_t protocol, std::span<const std::byte> segment);

/// Incremental update of a stored checksum when one 16-bit word changes (RFC 1624).
std::uint16_t checksum_adjust(std::uint16_t stored, std::uint16_t old_word, std::uint16_t new_word);

}  // namespace tcpip::wire
