// Linux version of the datagram socket seam: recvmmsg/sendmmsg, UDP
// segmentation offload, and a receiver that sleeps in recvmmsg itself, woken
// on close by shutting the socket's reading side.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "os_sockets.hpp"
#include "tunnel/socket_datagrama.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace quro {

namespace {

constexpr int kErrosPermanentesRecepcao[] = {EBADF, ENOTSOCK, EINVAL, EFAULT};
constexpr int kRecusasTamanho[] = {EINVAL, EMSGSIZE};

/// A destination in the form the kernel takes.
struct NomeSocket {
    sockaddr_in6 storage{};
    socklen_t comprimento = 0;
};

NomeSocket nomeSocket(const EnderecoUdp& to) {
    NomeSocket name;
    if (to.familia == EnderecoUdp::Familia::ipv4 || to.eIpv4Mapeado()) {
        const EnderecoUdp plain = to.semMapeamento();
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(plain.porta);
        std::memcpy(&v4.sin_addr, plain.bytes.data(), 4);
        std::memcpy(&name.storage, &v4, sizeof v4);
        name.comprimento = sizeof v4;
    } else {
        name.storage.sin6_family = AF_INET6;
        name.storage.sin6_port = htons(to.porta);
        std::memcpy(&name.storage.sin6_addr, to.bytes.data(), 16);
        if (!to.zona.empty()) name.storage.sin6_scope_id = if_nametoindex(to.zona.c_str());
        name.comprimento = sizeof name.storage;
    }
    return name;
}

EnderecoUdp enderecoDe(const sockaddr_in6& storage) {
    if (storage.sin6_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        return EnderecoUdp::ipv4(bytes, ntohs(v4.sin_port));
    }
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &storage.sin6_addr, 16);
    std::string zone;
    if (storage.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        zone = if_indextoname(storage.sin6_scope_id, name) != nullptr
                   ? std::string(name)
                   : std::to_string(storage.sin6_scope_id);
    }
    return EnderecoUdp::ipv6(bytes, std::move(zone), ntohs(storage.sin6_port));
}

}  // namespace

// sendmmsg takes a whole batch of messages in one call.
const SocketDatagrama::Sistema SocketDatagrama::kSistema{
    .mensagensPorEnvio = kLote,
    .errosPermanentesRecepcao = kErrosPermanentesRecepcao,
    .recusasTamanho = kRecusasTamanho,
    .recusaDispositivo = EIO,
};

std::expected<std::shared_ptr<SocketDatagrama>, wg::Error> SocketDatagrama::abrirIpv4(
    std::uint16_t port) {
    const std::string subject = "listen udp4 0.0.0.0:" + std::to_string(port) + ": ";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(wg::Error::other(subject + "socket: " + textoErro(errno)));

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(wg::Error::other(subject + "bind: " + textoErro(code)));
    }
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(wg::Error::other(subject + "getsockname: " + textoErro(code)));
    }
    // Larger buffers absorb bursts. Beyond the system's limit only a
    // privileged process may go; otherwise the kernel caps the plain request.
    for (const auto& [forced, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, forced, &kBytesBufferSocket, sizeof kBytesBufferSocket) !=
            0) {
            ::setsockopt(fd, SOL_SOCKET, plain, &kBytesBufferSocket, sizeof kBytesBufferSocket);
        }
    }

    int segment = 0;
    socklen_t segment_length = sizeof segment;
    const bool gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_length) == 0;

    return std::make_shared<SocketDatagrama>(Chave{}, fd, nullptr, ntohs(local.sin_port), gso);
}

std::string SocketDatagrama::textoErro(int code) {
    return os::system_error_text(code);
}

void SocketDatagrama::acordarReceptor() {
    // A receive asleep in the kernel returns at once, and so does every later
    // one. (An unconnected datagram socket reports ENOTCONN, and is shut all
    // the same.)
    ::shutdown(descritor_, SHUT_RD);
}

void SocketDatagrama::esperarOcioso() {
    for (auto current = estado_.load(std::memory_order_acquire); current != kBitFechado;
         current = estado_.load(std::memory_order_acquire)) {
        estado_.wait(current, std::memory_order_acquire);
    }
}

int SocketDatagrama::liberar() {
    const int result = ::close(descritor_);
    return result != 0 ? errno : 0;
}

std::expected<std::size_t, SocketDatagrama::FalhaEnvio> SocketDatagrama::enviarMensagens(
    std::span<const std::span<const std::byte>> datagrams, std::span<const std::size_t> runs,
    const EnderecoUdp& to) {
    std::array<mmsghdr, kLote> messages{};
    std::array<iovec, kLote> vectors{};
    struct Control {
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
    };
    std::array<Control, kLote> controls{};
    NomeSocket name = nomeSocket(to);

    std::size_t taken = 0;
    for (std::size_t m = 0; m < runs.size(); ++m) {
        const std::size_t run = runs[m];
        msghdr& header = messages[m].msg_hdr;
        header.msg_name = &name.storage;
        header.msg_namelen = name.comprimento;
        header.msg_iov = &vectors[taken];
        header.msg_iovlen = run;
        for (std::size_t i = 0; i < run; ++i) {
            const auto& datagram = datagrams[taken + i];
            vectors[taken + i].iov_base = const_cast<std::byte*>(datagram.data());
            vectors[taken + i].iov_len = datagram.size();
        }
        if (run > 1) {
            auto& control = controls[m].bytes;
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
            cmsg->cmsg_level = SOL_UDP;
            cmsg->cmsg_type = UDP_SEGMENT;
            cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size16 = static_cast<std::uint16_t>(datagrams[taken].size());
            std::memcpy(CMSG_DATA(cmsg), &size16, sizeof size16);
        }
        taken += run;
    }

    for (;;) {
        const int result =
            ::sendmmsg(descritor_, messages.data(), static_cast<unsigned>(runs.size()), 0);
        if (result > 0) return static_cast<std::size_t>(result);
        const int code = result == 0 ? EIO : errno;
        if (code == EINTR) continue;
        return std::unexpected(FalhaEnvio{.codigo = code});
    }
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receberAlguns(
    std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
    std::span<EnderecoUdp> from, const wg::BeforeWaiting& before_waiting) {
    const std::size_t count = bufs.size();
    std::array<mmsghdr, kLote> messages{};
    std::array<iovec, kLote> vectors{};
    std::array<sockaddr_in6, kLote> names{};

    // The first call only takes what waits; once the queue is empty, the next
    // sleeps until a datagram arrives (one call, where a wait for readiness
    // and a read would be two) and then takes what waits.
    int flags = MSG_DONTWAIT;
    for (;;) {
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        for (std::size_t i = 0; i < count; ++i) {
            vectors[i].iov_base = bufs[i].data();
            vectors[i].iov_len = bufs[i].size();
            msghdr& header = messages[i].msg_hdr;
            header.msg_name = &names[i];
            header.msg_namelen = sizeof names[i];
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = nullptr;
            header.msg_controllen = 0;
            header.msg_flags = 0;
        }
        const int result =
            ::recvmmsg(descritor_, messages.data(), static_cast<unsigned>(count), flags, nullptr);
        // Once shut by close, the socket yields empty datagrams.
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        if (result > 0) {
            const auto got = static_cast<std::size_t>(result);
            for (std::size_t i = 0; i < got; ++i) {
                sizes[i] = messages[i].msg_len;
                from[i] = enderecoDe(names[i]);
            }
            return got;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            if (before_waiting) before_waiting();
            flags = MSG_WAITFORONE;
            continue;
        }
        return std::unexpected(erroRecepcao(code));
    }
}

}  // namespace quro
