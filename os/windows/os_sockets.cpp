#include "os_sockets.hpp"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "error_text.hpp"

namespace quro::os {

namespace {

// The Linux texts of the same conditions, lower case first.
constexpr std::pair<unsigned long, std::string_view> kLinuxTexts[] = {
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEACCES, "permission denied"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAEFAULT, "bad address"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAEINVAL, "invalid argument"},
    {WSAEMFILE, "too many open files"},
    {WSAEMSGSIZE, "message too long"},
    {WSAENETDOWN, "network is down"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAHOST_NOT_FOUND, "name or service not known"},
    {WSATYPE_NOT_FOUND, "servname not supported for ai_socktype"},
    {WSATRY_AGAIN, "temporary failure in name resolution"},
    {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
    {WSANO_DATA, "no address associated with hostname"},
    {ERROR_BROKEN_PIPE, "broken pipe"},
    {ERROR_INVALID_HANDLE, "bad file descriptor"},
};

}  // namespace

void start_sockets() {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
}

std::string system_error_text(unsigned long code) {
    for (const auto& [known, text] : kLinuxTexts) {
        if (known == code) return std::string(text);
    }
    char buffer[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return lowercase_first(std::move(text));
}

std::string resolver_error_text(int code, int) {
    return system_error_text(static_cast<unsigned long>(code));
}

std::expected<std::size_t, int> send_now(SocketHandle socket, std::span<const std::byte> first,
                                         std::span<const std::byte> second) {
    // One call takes at most INT_MAX bytes in all.
    const auto piece = [](std::span<const std::byte> bytes, std::size_t limit) {
        return WSABUF{static_cast<ULONG>(std::min(bytes.size(), limit)),
                      reinterpret_cast<CHAR*>(const_cast<std::byte*>(bytes.data()))};
    };
    WSABUF pieces[2] = {piece(first, INT_MAX), {}};
    pieces[1] = piece(second, INT_MAX - pieces[0].len);
    DWORD sent = 0;
    if (::WSASend(socket, pieces, pieces[1].len == 0 ? 1 : 2, &sent, 0, nullptr, nullptr) == 0)
        return static_cast<std::size_t>(sent);
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return 0;
    return std::unexpected(error);
}

}  // namespace quro::os
