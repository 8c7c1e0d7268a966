#include "os_sockets.hpp"

#include <cerrno>
#include <cstring>

#include "error_text.hpp"

namespace quro::os {

std::string system_error_text(int code) {
    return lowercase_first(std::strerror(code));
}

std::string resolver_error_text(int code, int saved_errno) {
    return code == EAI_SYSTEM ? system_error_text(saved_errno)
                              : lowercase_first(gai_strerror(code));
}

std::expected<std::size_t, int> send_now(SocketHandle socket, std::span<const std::byte> first,
                                         std::span<const std::byte> second) {
    iovec pieces[2] = {{const_cast<std::byte*>(first.data()), first.size()},
                       {const_cast<std::byte*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = second.empty() ? 1 : 2;
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(errno);
    }
}

}  // namespace quro::os
