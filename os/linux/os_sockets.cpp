#include "os_sockets.hpp"

#include <cerrno>
#include <cstring>

namespace quro::os {

std::string resolver_error_text(int code, int saved_errno) {
    std::string text = code == EAI_SYSTEM ? std::strerror(saved_errno) : gai_strerror(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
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
