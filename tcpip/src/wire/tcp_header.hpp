#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tcpip/address.hpp"
#include "wire/checksum.hpp"

namespace tcpip::wire {

inline constexpr std::size_t kTcpHeaderSize = 20;

namespace tcp_flags {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flags

struct TcpTimestamps {
    std::uint32_t value = 0;
    std::uint32_t echo_reply = 0;
};

struct TcpOptions {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> window_scale;
    std::optional<TcpTimestamps> timestamps;
    bool sack_permitted = false;
};

/// A checked view of one TCP segment (header length, options and checksum
/// verified once).
class TcpSegment {
  public:
    static std::optional<TcpSegment> parse(std::span<const std::byte> bytes,
                                           const Ipv4Address& source,
                                           const Ipv4Address& destination);

    std::uint16_t source_port() const;
    std::uint16_t destination_port() const;
    std::uint32_t seq() const;
    std::uint32_t ack() const;
    std::uint8_t flags() const;
    bool has(std::uint8_t flag) const { return (flags() & flag) != 0; }
    std::uint16_t window() const;
    const TcpOptions& options() const { return options_; }
    std::span<const std::byte> payload() const { return bytes_.subspan(header_length_); }
    /// Sequence space taken: payload plus one each for SYN and FIN.
    std::uint32_t sequence_length() const;

  private:
    TcpSegment(std::span<const std::byte> bytes, std::size_t header_length, TcpOptions options)
        : bytes_(bytes), header_length_(header_length), options_(options) {}
    std::span<const std::byte> bytes_;
    std::size_t header_length_;
    TcpOptions options_;
};

/// Parses the option bytes; nullopt for a malformed list.
std::optional<TcpOptions> parse_tcp_options(std::span<const std::byte> options);

struct TcpHeaderFields {
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
};

/// Option layouts this stack sends.
struct SynOptions {
    std::uint16_t mss = 0;
    std::optional<std::uint8_t> window_scale;
    std::optional<TcpTimestamps> timestamps;
};

/// Length of the option block for a SYN or a segment with only timestamps.
std::size_t syn_options_length(const SynOptions& o);
inline constexpr std::size_t kTimestampOptionLength = 12;

/// Writes the header (checksum zero) followed by the options. `options_length`
/// bytes of options are written by the caller-selected form: SYN options when
/// `syn` is set, else a NOP, NOP, timestamps block when `timestamps` is set.
/// Returns the header length.
std::size_t write_tcp_header(std::span<std::byte> out, const TcpHeaderFields& f,
                             const SynOptions* syn, const TcpTimestamps* timestamps);

/// Fills in the checksum of a complete segment in place.
void finish_tcp_checksum(std::span<std::byte> segment, const Ipv4Address& source,
                         const Ipv4Address& destination);
/// The same, for a segment whose payload (the bytes past its `header_length`
/// bytes of header) is already summed in `payload`.
void finish_tcp_checksum(std::span<std::byte> segment, std::size_t header_length,
                         const Checksum& payload, const Ipv4Address& source,
                         const Ipv4Address& destination);

}  // namespace tcpip::wire
