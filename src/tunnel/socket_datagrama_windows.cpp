// Windows version of the datagram socket seam, on Winsock.
//
// Sends: WSASendMsg, waiting while the send buffer is full. Where the system accepts UDP send
// offload (UDP_SEND_MSG_SIZE), a run of equal-size datagrams leaves in one call with the segment
// size as a control message and the network stack cuts it; where the option is refused (older
// systems, Wine) each datagram is one call. Receives: where the system accepts receive
// coalescing (UDP_RECV_MAX_COALESCED_SIZE), one WSARecvMsg call takes a run of datagrams from one
// sender in one buffer, with their size in a UDP_COALESCED_INFO control message; they are cut
// apart into the caller's buffers and what does not fit waits for the next receive. Where the
// option is refused (older systems, Wine) one datagram per call. Either way every datagram
// already queued is taken in the same wake-up, up to the caller's batch.
//
// One event object serves both waits: the socket signals it when a datagram
// arrives (WSAEventSelect, FD_READ) and close() signals it to wake a blocked
// receiver.
#include "tunnel/socket_datagrama.hpp"

#include <mswsock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

#include "os_sockets.hpp"
#include "tunnel/area_controle.hpp"

namespace quro {

namespace {

// From the Windows SDK's ws2ipdef.h and mstcpip.h; MinGW's headers lack them.
constexpr int kUdpSendMsgSize = 2;
constexpr int kUdpRecvMaxCoalescedSize = 3;
constexpr int kUdpCoalescedInfo = kUdpRecvMaxCoalescedSize;
constexpr DWORD kSioUdpNetReset = _WSAIOW(IOC_VENDOR, 15);

static_assert(sizeof(CabecalhoControle) == sizeof(WSACMSGHDR) &&
                  offsetof(CabecalhoControle, nivel) == offsetof(WSACMSGHDR, cmsg_level) &&
                  offsetof(CabecalhoControle, tipo) == offsetof(WSACMSGHDR, cmsg_type) &&
                  kAlinhamentoControle == alignof(WSACMSGHDR),
              "the control area walk reads Winsock's header layout");

constexpr int kErrosPermanentesRecepcao[] = {WSAENOTSOCK, WSAEINVAL, WSAEFAULT, WSAEBADF};
constexpr int kRecusasTamanho[] = {WSAEINVAL, WSAEMSGSIZE, WSAEOPNOTSUPP};

/// An IPv4 (or mapped IPv4) destination in the form Winsock takes.
sockaddr_in nomeSocket(const EnderecoUdp& destino) {
    const EnderecoUdp simples = destino.semMapeamento();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(simples.porta);
    std::memcpy(&v4.sin_addr, simples.bytes.data(), 4);
    return v4;
}

EnderecoUdp enderecoDe(const sockaddr_in& v4) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return EnderecoUdp::ipv4(bytes, ntohs(v4.sin_port));
}

/// Failures of one received datagram that say nothing about the socket: an
/// ICMP report about an earlier send, or a datagram too big for the buffer
/// (dropped, as the engine would drop it cut short).
bool falhaSoDoDatagrama(int codigo) {
    return codigo == WSAECONNRESET || codigo == WSAENETRESET || codigo == WSAEMSGSIZE;
}

/// WSARecvMsg, found at the first socket that coalesces receives.
std::atomic<LPFN_WSARECVMSG> receberMensagem{nullptr};

/// Turns receive coalescing on; false where the system refuses it. WSARecvMsg
/// is found first: once the option is on, only it tells the datagrams apart.
bool agruparRecepcoes(SOCKET fd) {
    if (receberMensagem.load(std::memory_order_acquire) == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG encontrada = nullptr;
        DWORD devolvidos = 0;
        if (WSAIoctl(fd, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &encontrada,
                     sizeof encontrada, &devolvidos, nullptr, nullptr) != 0 ||
            encontrada == nullptr)
            return false;
        receberMensagem.store(encontrada, std::memory_order_release);
    }
    const DWORD maximo = static_cast<DWORD>(kMaxCargaUdp);
    return setsockopt(fd, IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                      reinterpret_cast<const char*>(&maximo), sizeof maximo) == 0;
}

/// One coalesced receive into `agrupada`; 0 or the error code.
int receberAgrupada(SOCKET fd, RecepcaoAgrupada& agrupada) {
    const auto espaco = agrupada.area();
    WSABUF buffer{static_cast<ULONG>(espaco.size()), reinterpret_cast<char*>(espaco.data())};
    sockaddr_in remetente{};
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> controle{};
    WSAMSG mensagem{};
    mensagem.name = reinterpret_cast<sockaddr*>(&remetente);
    mensagem.namelen = sizeof remetente;
    mensagem.lpBuffers = &buffer;
    mensagem.dwBufferCount = 1;
    mensagem.Control.buf = controle.data();
    mensagem.Control.len = static_cast<ULONG>(controle.size());
    DWORD bytes = 0;
    if (receberMensagem.load(std::memory_order_acquire)(fd, &mensagem, &bytes, nullptr, nullptr) !=
        0)
        return WSAGetLastError();
    // The walk stops at a malformed header, and a cut-short area is ignored:
    // the run is then taken as one datagram.
    const std::size_t preenchidos = std::min<std::size_t>(mensagem.Control.len, controle.size());
    const std::uint32_t segmento =
        valorControle(std::as_bytes(std::span(controle.data(), preenchidos)),
                      (mensagem.dwFlags & MSG_CTRUNC) != 0, IPPROTO_UDP, kUdpCoalescedInfo)
            .value_or(0);
    agrupada.preencher(bytes, segmento, enderecoDe(remetente));
    return 0;
}

}  // namespace

// WSASendMsg takes one message a call; no error says the device cannot segment.
const SocketDatagrama::Sistema SocketDatagrama::kSistema{
    .mensagensPorEnvio = 1,
    .errosPermanentesRecepcao = kErrosPermanentesRecepcao,
    .recusasTamanho = kRecusasTamanho,
    .recusaDispositivo = 0,
};

std::expected<std::shared_ptr<SocketDatagrama>, wg::Error> SocketDatagrama::abrirIpv4(
    std::uint16_t porta) {
    os::start_sockets();
    const std::string assunto = "listen udp4 0.0.0.0:" + std::to_string(porta) + ": ";
    const auto falha = [&](const char* passo, int codigo) {
        return std::unexpected(wg::Error::other(
            assunto + passo + ": " + os::system_error_text(static_cast<unsigned long>(codigo))));
    };
    const SOCKET fd =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) return falha("socket", WSAGetLastError());
    const auto falharFechando = [&](const char* passo) {
        const int codigo = WSAGetLastError();
        closesocket(fd);
        return falha(passo, codigo);
    };

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(porta);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return falharFechando("bind");
    int comprimento = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &comprimento) != 0)
        return falharFechando("getsockname");

    // An ICMP "port unreachable" for an earlier send would otherwise fail the
    // next receive with WSAECONNRESET, as if the socket itself had broken.
    for (const DWORD controle : {static_cast<DWORD>(SIO_UDP_CONNRESET), kSioUdpNetReset}) {
        BOOL relatar = FALSE;
        DWORD devolvidos = 0;
        WSAIoctl(fd, controle, &relatar, sizeof relatar, nullptr, 0, &devolvidos, nullptr, nullptr);
    }
    // Datagrams leave without the do-not-fragment flag: a router whose next
    // link cannot carry one fragments it, where with the flag it would drop
    // it and answer with an ICMP report that firewalls often drop too.
    // Offload sends are cut without it as well.
    const DWORD naoFragmentar = FALSE;
    setsockopt(fd, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&naoFragmentar),
               sizeof naoFragmentar);
    for (const int opcao : {SO_RCVBUF, SO_SNDBUF}) {
        setsockopt(fd, SOL_SOCKET, opcao, reinterpret_cast<const char*>(&kBytesBufferSocket),
                   sizeof kBytesBufferSocket);
    }

    const WSAEVENT evento = WSACreateEvent();
    if (evento == WSA_INVALID_EVENT) return falharFechando("WSACreateEvent");
    if (WSAEventSelect(fd, evento, FD_READ) != 0) {
        const int codigo = WSAGetLastError();
        WSACloseEvent(evento);
        closesocket(fd);
        return falha("WSAEventSelect", codigo);
    }

    DWORD segmento = 0;
    int comprimentoSegmento = sizeof segmento;
    const bool segmentacaoAtiva =
        getsockopt(fd, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<char*>(&segmento),
                   &comprimentoSegmento) == 0;

    const std::size_t agrupamento = agruparRecepcoes(fd) ? kMaxCargaUdp : 0;

    return std::make_shared<SocketDatagrama>(Chave{}, fd, evento, ntohs(local.sin_port),
                                             segmentacaoAtiva, agrupamento);
}

std::string SocketDatagrama::textoErro(int codigo) {
    return os::system_error_text(static_cast<unsigned long>(codigo));
}

void SocketDatagrama::acordarReceptor() {
    WSASetEvent(acordar_);
}

void SocketDatagrama::esperarOcioso() {
    // GCC 12's std::atomic wait can miss a notify where there are no futexes,
    // so this polls: the calls inside end promptly once woken.
    while (estado_.load(std::memory_order_acquire) != kBitFechado) Sleep(1);
}

int SocketDatagrama::liberar() {
    const int resultado = closesocket(descritor_);
    const int codigo = WSAGetLastError();
    WSACloseEvent(acordar_);
    return resultado != 0 ? codigo : 0;
}

std::expected<std::size_t, SocketDatagrama::FalhaEnvio> SocketDatagrama::enviarMensagens(
    std::span<const std::span<const std::byte>> datagramas, std::span<const std::size_t> sequencias,
    const EnderecoUdp& destino) {
    if (destino.familia != EnderecoUdp::Familia::ipv4 && !destino.eIpv4Mapeado()) {
        // The socket is IPv4 only; Linux refuses such a send the same way.
        return std::unexpected(FalhaEnvio{.codigo = WSAEAFNOSUPPORT});
    }
    sockaddr_in nome = nomeSocket(destino);
    const std::size_t seguidos = sequencias.front();

    std::array<WSABUF, kLote> buffers{};
    for (std::size_t i = 0; i < seguidos; ++i) {
        buffers[i].buf = const_cast<char*>(reinterpret_cast<const char*>(datagramas[i].data()));
        buffers[i].len = static_cast<ULONG>(datagramas[i].size());
    }
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> controle{};
    WSAMSG mensagem{};
    mensagem.name = reinterpret_cast<sockaddr*>(&nome);
    mensagem.namelen = sizeof nome;
    mensagem.lpBuffers = buffers.data();
    mensagem.dwBufferCount = static_cast<DWORD>(seguidos);
    if (seguidos > 1) {
        mensagem.Control.buf = controle.data();
        mensagem.Control.len = static_cast<ULONG>(controle.size());
        WSACMSGHDR* cabecalho = WSA_CMSG_FIRSTHDR(&mensagem);
        cabecalho->cmsg_level = IPPROTO_UDP;
        cabecalho->cmsg_type = kUdpSendMsgSize;
        cabecalho->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
        const auto tamanho = static_cast<DWORD>(datagramas.front().size());
        std::memcpy(WSA_CMSG_DATA(cabecalho), &tamanho, sizeof tamanho);
    }

    for (;;) {
        DWORD bytes = 0;
        if (WSASendMsg(descritor_, &mensagem, 0, &bytes, nullptr, nullptr) == 0)
            return std::size_t{1};
        const int codigo = WSAGetLastError();
        if (codigo != WSAEWOULDBLOCK) return std::unexpected(FalhaEnvio{.codigo = codigo});
        // The event selection makes the socket non-blocking: a full send
        // buffer is waited out here, as a blocking send would, a short wait at
        // a time so that a close is seen.
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(FalhaEnvio{.fechado = true});
        WSAPOLLFD escrita{descritor_, POLLWRNORM, 0};
        WSAPoll(&escrita, 1, 50);
    }
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receberAlguns(
    std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
    std::span<EnderecoUdp> origens, const wg::BeforeWaiting& antesDeEsperar) {
    const std::size_t quantidade = buffers.size();

    // Datagrams left from the last coalesced receive go first.
    std::size_t recebidos = agrupada_ ? agrupada_->retirar(buffers, tamanhos, origens) : 0;
    if (recebidos == quantidade) return recebidos;
    for (;;) {
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        // Reset before reading: a datagram or a close after this point sets
        // the event again, so the wait below cannot miss it.
        WSAResetEvent(acordar_);
        while (recebidos < quantidade) {
            int codigo = 0;
            if (agrupada_) {
                codigo = receberAgrupada(descritor_, *agrupada_);
                if (codigo == 0) {
                    recebidos +=
                        agrupada_->retirar(buffers.subspan(recebidos), tamanhos.subspan(recebidos),
                                           origens.subspan(recebidos));
                    continue;
                }
            } else {
                WSABUF buffer{static_cast<ULONG>(buffers[recebidos].size()),
                              reinterpret_cast<char*>(buffers[recebidos].data())};
                sockaddr_in remetente{};
                int comprimentoRemetente = sizeof remetente;
                DWORD bytes = 0;
                DWORD opcoes = 0;
                if (WSARecvFrom(descritor_, &buffer, 1, &bytes, &opcoes,
                                reinterpret_cast<sockaddr*>(&remetente), &comprimentoRemetente,
                                nullptr, nullptr) == 0) {
                    tamanhos[recebidos] = bytes;
                    origens[recebidos] = enderecoDe(remetente);
                    ++recebidos;
                    continue;
                }
                codigo = WSAGetLastError();
            }
            if (codigo == WSAEWOULDBLOCK) break;
            if (falhaSoDoDatagrama(codigo) || codigo == WSAEINTR) continue;
            if (recebidos > 0) break;
            return std::unexpected(erroRecepcao(codigo));
        }
        if (recebidos > 0) return recebidos;
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        if (antesDeEsperar) antesDeEsperar();
        if (WSAWaitForMultipleEvents(1, &acordar_, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED)
            return std::unexpected(erroRecepcao(WSAGetLastError()));
    }
}

}  // namespace quro
