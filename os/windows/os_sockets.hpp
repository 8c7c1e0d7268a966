#pragma once
// Windows: Winsock's socket, resolver and address-text calls.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace quro::os {

using SocketHandle = SOCKET;
inline constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;

/// What wakes a receiver blocked on a socket: an event object, which the
/// socket signals when data arrives and a close signals too.
using WakeEvent = WSAEVENT;

/// Starts Winsock once per process (never stopped: the process ends with it).
/// Every path that opens a socket or resolves a name calls this first, so no
/// caller, program or test, needs a set-up step of its own.
void start_sockets();

inline void close_socket(SocketHandle socket) {
    closesocket(socket);
}

/// The text of a Winsock or Win32 error code. The codes a caller can meet in
/// this program read as on Linux (so messages and the callers that look into
/// them are the same on both systems); others take the system's own text.
std::string system_error_text(unsigned long code);

/// A resolver failure as text; getaddrinfo's code is a Winsock error code.
std::string resolver_error_text(int code, int saved_errno);

/// Sends what the socket's buffer takes right now, without waiting: `first`
/// then `second`, in one call. Returns the bytes taken (0 when the buffer is
/// full), or the system's error code. A peer that has gone raises no signal.
/// On Windows the socket must be non-blocking.
std::expected<std::size_t, int> send_now(SocketHandle socket, std::span<const std::byte> first,
                                         std::span<const std::byte> second = {});

}  // namespace quro::os
