#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <vector>

#include "tcpip/tcp_connection.hpp"
#include "testkit/byte_pattern.hpp"

namespace tcpip::systest {

using testkit::BytePattern;
using testkit::StreamCheck;

/// Writes `total` bytes of the pattern through a stack connection.
inline std::expected<void, Error> stack_send_pattern(TcpConnection& conn, std::uint64_t seed,
                                                     std::uint64_t total, std::stop_token stop) {
    const BytePattern pattern(seed);
    std::vector<std::byte> chunk(64 * 1024);
    for (std::uint64_t sent = 0; sent < total;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        pattern.fill(std::span(chunk).first(size), sent);
        if (auto written = conn.write_all(std::span(chunk).first(size), stop); !written) {
            return std::unexpected(written.error());
        }
        sent += size;
    }
    return {};
}

/// Reads a stack connection to its end of stream into `check`.
inline std::expected<void, Error> stack_receive_all(TcpConnection& conn, StreamCheck& check,
                                                    std::stop_token stop) {
    std::vector<std::byte> buffer(64 * 1024);
    for (;;) {
        const auto n = conn.read(buffer, stop);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        check.take(std::span(buffer).first(*n));
    }
}

}  // namespace tcpip::systest
