#pragma once
// Linux: the socket, resolver and address-text calls of the C library.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace quro::os {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

/// What wakes a receiver blocked on a socket, where the system needs a handle
/// of its own for it: none here (shutting the socket's reading side wakes it).
using WakeEvent = std::nullptr_t;

/// Nothing to start on Linux.
inline void start_sockets() {}

inline void close_socket(SocketHandle socket) {
    ::close(socket);
}

/// The text of an errno code, first letter in lower case.
std::string system_error_text(int code);

/// A resolver failure as text, first letter in lower case. `saved_errno` is
/// errno as getaddrinfo left it.
std::string resolver_error_text(int code, int saved_errno);

/// Sends what the socket's buffer takes right now, without waiting: `first`
/// then `second`, in one call. Returns the bytes taken (0 when the buffer is
/// full), or the system's error code. A peer that has gone raises no signal.
/// On Windows the socket must be non-blocking.
std::expected<std::size_t, int> send_now(SocketHandle socket, std::span<const std::byte> first,
                                         std::span<const std::byte> second = {});

}  // namespace quro::os
