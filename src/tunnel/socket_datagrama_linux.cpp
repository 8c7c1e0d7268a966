// Linux version of the datagram socket seam: recvmmsg/sendmmsg, UDP
// segmentation offload, and a receiver that sleeps in recvmmsg itself, woken
// on close by shutting the socket's reading side.
#include "tunnel/socket_datagrama.hpp"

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
    sockaddr_in6 endereco{};
    socklen_t comprimento = 0;
};

NomeSocket nomeSocket(const EnderecoUdp& destino) {
    NomeSocket nome;
    if (destino.familia == EnderecoUdp::Familia::ipv4 || destino.eIpv4Mapeado()) {
        const EnderecoUdp simples = destino.semMapeamento();
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(simples.porta);
        std::memcpy(&v4.sin_addr, simples.bytes.data(), 4);
        std::memcpy(&nome.endereco, &v4, sizeof v4);
        nome.comprimento = sizeof v4;
    } else {
        nome.endereco.sin6_family = AF_INET6;
        nome.endereco.sin6_port = htons(destino.porta);
        std::memcpy(&nome.endereco.sin6_addr, destino.bytes.data(), 16);
        if (!destino.zona.empty())
            nome.endereco.sin6_scope_id = if_nametoindex(destino.zona.c_str());
        nome.comprimento = sizeof nome.endereco;
    }
    return nome;
}

EnderecoUdp enderecoDe(const sockaddr_in6& endereco) {
    if (endereco.sin6_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &endereco, sizeof v4);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        return EnderecoUdp::ipv4(bytes, ntohs(v4.sin_port));
    }
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &endereco.sin6_addr, 16);
    std::string zona;
    if (endereco.sin6_scope_id != 0) {
        char nome[IF_NAMESIZE] = {};
        zona = if_indextoname(endereco.sin6_scope_id, nome) != nullptr
                   ? std::string(nome)
                   : std::to_string(endereco.sin6_scope_id);
    }
    return EnderecoUdp::ipv6(bytes, std::move(zona), ntohs(endereco.sin6_port));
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
    std::uint16_t porta) {
    const std::string assunto = "listen udp4 0.0.0.0:" + std::to_string(porta) + ": ";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(wg::Error::other(assunto + "socket: " + textoErro(errno)));

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(porta);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int codigo = errno;
        ::close(fd);
        return std::unexpected(wg::Error::other(assunto + "bind: " + textoErro(codigo)));
    }
    socklen_t comprimento = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &comprimento) != 0) {
        const int codigo = errno;
        ::close(fd);
        return std::unexpected(wg::Error::other(assunto + "getsockname: " + textoErro(codigo)));
    }
    // Larger buffers absorb bursts. Beyond the system's limit only a
    // privileged process may go; otherwise the kernel caps the plain request.
    for (const auto& [forcado, simples] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, forcado, &kBytesBufferSocket, sizeof kBytesBufferSocket) !=
            0) {
            ::setsockopt(fd, SOL_SOCKET, simples, &kBytesBufferSocket, sizeof kBytesBufferSocket);
        }
    }

    // Datagrams leave without the do-not-fragment flag, as a kernel tunnel's
    // do: a router whose next link cannot carry one fragments it, where with
    // the flag it would drop it and answer with an ICMP report that firewalls
    // often drop too, and every full-size packet of the tunnel would vanish.
    // Offload sends are cut without the flag as well; a segment size beyond
    // the route's MTU is refused (EINVAL), and those datagrams go one by one,
    // fragmented here.
    const int fragmentar = IP_PMTUDISC_DONT;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &fragmentar, sizeof fragmentar);

    int segmento = 0;
    socklen_t comprimentoSegmento = sizeof segmento;
    const bool gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segmento, &comprimentoSegmento) == 0;

    return std::make_shared<SocketDatagrama>(Chave{}, fd, nullptr, ntohs(local.sin_port), gso);
}

std::string SocketDatagrama::textoErro(int codigo) {
    return os::system_error_text(codigo);
}

void SocketDatagrama::acordarReceptor() {
    // A receive asleep in the kernel returns at once, and so does every later
    // one. (An unconnected datagram socket reports ENOTCONN, and is shut all
    // the same.)
    ::shutdown(descritor_, SHUT_RD);
}

void SocketDatagrama::esperarOcioso() {
    for (auto atual = estado_.load(std::memory_order_acquire); atual != kBitFechado;
         atual = estado_.load(std::memory_order_acquire)) {
        estado_.wait(atual, std::memory_order_acquire);
    }
}

int SocketDatagrama::liberar() {
    const int resultado = ::close(descritor_);
    return resultado != 0 ? errno : 0;
}

std::expected<std::size_t, SocketDatagrama::FalhaEnvio> SocketDatagrama::enviarMensagens(
    std::span<const std::span<const std::byte>> datagramas, std::span<const std::size_t> sequencias,
    const EnderecoUdp& destino) {
    std::array<mmsghdr, kLote> mensagens{};
    std::array<iovec, kLote> vetores{};
    struct Controle {
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
    };
    std::array<Controle, kLote> controles{};
    NomeSocket nome = nomeSocket(destino);

    std::size_t tomados = 0;
    for (std::size_t m = 0; m < sequencias.size(); ++m) {
        const std::size_t seguidos = sequencias[m];
        msghdr& cabecalho = mensagens[m].msg_hdr;
        cabecalho.msg_name = &nome.endereco;
        cabecalho.msg_namelen = nome.comprimento;
        cabecalho.msg_iov = &vetores[tomados];
        cabecalho.msg_iovlen = seguidos;
        for (std::size_t i = 0; i < seguidos; ++i) {
            const auto& datagrama = datagramas[tomados + i];
            vetores[tomados + i].iov_base = const_cast<std::byte*>(datagrama.data());
            vetores[tomados + i].iov_len = datagrama.size();
        }
        if (seguidos > 1) {
            auto& controle = controles[m].bytes;
            cabecalho.msg_control = controle.data();
            cabecalho.msg_controllen = controle.size();
            cmsghdr* cmsg = CMSG_FIRSTHDR(&cabecalho);
            cmsg->cmsg_level = SOL_UDP;
            cmsg->cmsg_type = UDP_SEGMENT;
            cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto tamanho16 = static_cast<std::uint16_t>(datagramas[tomados].size());
            std::memcpy(CMSG_DATA(cmsg), &tamanho16, sizeof tamanho16);
        }
        tomados += seguidos;
    }

    for (;;) {
        const int resultado =
            ::sendmmsg(descritor_, mensagens.data(), static_cast<unsigned>(sequencias.size()), 0);
        if (resultado > 0) return static_cast<std::size_t>(resultado);
        const int codigo = resultado == 0 ? EIO : errno;
        if (codigo == EINTR) continue;
        return std::unexpected(FalhaEnvio{.codigo = codigo});
    }
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receberAlguns(
    std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
    std::span<EnderecoUdp> origens, const wg::BeforeWaiting& antesDeEsperar) {
    const std::size_t quantidade = buffers.size();
    std::array<mmsghdr, kLote> mensagens{};
    std::array<iovec, kLote> vetores{};
    std::array<sockaddr_in6, kLote> nomes{};

    // The first call only takes what waits; once the queue is empty, the next
    // sleeps until a datagram arrives (one call, where a wait for readiness
    // and a read would be two) and then takes what waits.
    int opcoes = MSG_DONTWAIT;
    for (;;) {
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        for (std::size_t i = 0; i < quantidade; ++i) {
            vetores[i].iov_base = buffers[i].data();
            vetores[i].iov_len = buffers[i].size();
            msghdr& cabecalho = mensagens[i].msg_hdr;
            cabecalho.msg_name = &nomes[i];
            cabecalho.msg_namelen = sizeof nomes[i];
            cabecalho.msg_iov = &vetores[i];
            cabecalho.msg_iovlen = 1;
            cabecalho.msg_control = nullptr;
            cabecalho.msg_controllen = 0;
            cabecalho.msg_flags = 0;
        }
        const int resultado = ::recvmmsg(descritor_, mensagens.data(),
                                         static_cast<unsigned>(quantidade), opcoes, nullptr);
        // Once shut by close, the socket yields empty datagrams.
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        if (resultado > 0) {
            const auto recebidos = static_cast<std::size_t>(resultado);
            for (std::size_t i = 0; i < recebidos; ++i) {
                tamanhos[i] = mensagens[i].msg_len;
                origens[i] = enderecoDe(nomes[i]);
            }
            return recebidos;
        }
        const int codigo = errno;
        if (codigo == EINTR) continue;
        if (codigo == EAGAIN || codigo == EWOULDBLOCK) {
            if (antesDeEsperar) antesDeEsperar();
            opcoes = MSG_WAITFORONE;
            continue;
        }
        return std::unexpected(erroRecepcao(codigo));
    }
}

}  // namespace quro
