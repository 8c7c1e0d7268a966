#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "tcpip/address.hpp"
#include "testkit/byte_pattern.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/unique_fd.hpp"

namespace tcpip::systest {

using testkit::BytePattern;
using testkit::NetNamespace;
using testkit::StreamCheck;
using testkit::UniqueFd;

/// How long a kernel socket call may wait before the test gives up: a bound
/// against hangs, far above what any passing run needs.
constexpr std::chrono::seconds kernel_call_limit{60};

inline sockaddr_in socket_address(Ipv4Address address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
    return sa;
}

inline void limit_blocking_calls(int fd) {
    const timeval limit{.tv_sec = kernel_call_limit.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

/// A listening TCP socket of the namespace on `address`, port chosen by the
/// kernel; its port is in `port`.
struct KernelListener {
    UniqueFd fd;
    std::uint16_t port = 0;

    static std::optional<KernelListener> open(const NetNamespace& ns, Ipv4Address address) {
        KernelListener listener{ns.socket(AF_INET, SOCK_STREAM), 0};
        if (!listener.fd.valid()) return std::nullopt;
        const int on = 1;
        ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa = socket_address(address, 0);
        if (::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener.fd.get(), 16) != 0) {
            return std::nullopt;
        }
        socklen_t length = sizeof sa;
        ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&sa), &length);
        listener.port = ntohs(sa.sin_port);
        return listener;
    }

    /// The next connection, or an invalid fd when none came within the limit.
    UniqueFd accept() const {
        pollfd p{fd.get(), POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kernel_call_limit);
        if (::poll(&p, 1, static_cast<int>(ms.count())) != 1) return UniqueFd();
        UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.valid()) limit_blocking_calls(conn.get());
        return conn;
    }
};

/// Sends `total` bytes of the pattern; false on any failure.
inline bool kernel_send_pattern(int fd, std::uint64_t seed, std::uint64_t total) {
    const BytePattern pattern(seed);
    std::vector<std::byte> chunk(64 * 1024);
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        pattern.fill(std::span(chunk).first(size), sent);
        std::size_t done = 0;
        while (done < size) {
            const auto n = ::send(fd, chunk.data() + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        sent += size;
    }
    return true;
}

/// Reads until the peer's end of stream (or a failure) into `check`. True
/// when the stream ended cleanly.
inline bool kernel_receive_all(int fd, StreamCheck& check) {
    std::vector<std::byte> buffer(64 * 1024);
    for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) return true;
        if (n < 0) return false;
        check.take(std::span(buffer).first(static_cast<std::size_t>(n)));
    }
}

}  // namespace tcpip::systest
