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
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

#include "os_sockets.hpp"
#include "tunnel/area_controle.hpp"
#include "tunnel/socket_datagrama.hpp"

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
sockaddr_in nomeSocket(const EnderecoUdp& to) {
    const EnderecoUdp plain = to.semMapeamento();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(plain.porta);
    std::memcpy(&v4.sin_addr, plain.bytes.data(), 4);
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
bool falhaSoDoDatagrama(int code) {
    return code == WSAECONNRESET || code == WSAENETRESET || code == WSAEMSGSIZE;
}

/// WSARecvMsg, found at the first socket that coalesces receives.
std::atomic<LPFN_WSARECVMSG> receberMensagem{nullptr};

/// Turns receive coalescing on; false where the system refuses it. WSARecvMsg
/// is found first: once the option is on, only it tells the datagrams apart.
bool agruparRecepcoes(SOCKET fd) {
    if (receberMensagem.load(std::memory_order_acquire) == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG found = nullptr;
        DWORD returned = 0;
        if (WSAIoctl(fd, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found,
                     &returned, nullptr, nullptr) != 0 ||
            found == nullptr)
            return false;
        receberMensagem.store(found, std::memory_order_release);
    }
    const DWORD most = static_cast<DWORD>(kMaxCargaUdp);
    return setsockopt(fd, IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                      reinterpret_cast<const char*>(&most), sizeof most) == 0;
}

/// One coalesced receive into `into`; 0 or the error code.
int receberAgrupada(SOCKET fd, RecepcaoAgrupada& into) {
    const auto space = into.area();
    WSABUF buffer{static_cast<ULONG>(space.size()), reinterpret_cast<char*>(space.data())};
    sockaddr_in sender{};
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&sender);
    message.namelen = sizeof sender;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control.buf = control.data();
    message.Control.len = static_cast<ULONG>(control.size());
    DWORD bytes = 0;
    if (receberMensagem.load(std::memory_order_acquire)(fd, &message, &bytes, nullptr, nullptr) !=
        0)
        return WSAGetLastError();
    // The walk stops at a malformed header, and a cut-short area is ignored:
    // the run is then taken as one datagram.
    const std::size_t filled = std::min<std::size_t>(message.Control.len, control.size());
    const std::uint32_t segment =
        valorControle(std::as_bytes(std::span(control.data(), filled)),
                      (message.dwFlags & MSG_CTRUNC) != 0, IPPROTO_UDP, kUdpCoalescedInfo)
            .value_or(0);
    into.preencher(bytes, segment, enderecoDe(sender));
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
    std::uint16_t port) {
    os::start_sockets();
    const std::string subject = "listen udp4 0.0.0.0:" + std::to_string(port) + ": ";
    const auto failure = [&](const char* step, int code) {
        return std::unexpected(wg::Error::other(
            subject + step + ": " + os::system_error_text(static_cast<unsigned long>(code))));
    };
    const SOCKET fd =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) return failure("socket", WSAGetLastError());
    const auto fail_closing = [&](const char* step) {
        const int code = WSAGetLastError();
        closesocket(fd);
        return failure(step, code);
    };

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail_closing("bind");
    int length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return fail_closing("getsockname");

    // An ICMP "port unreachable" for an earlier send would otherwise fail the
    // next receive with WSAECONNRESET, as if the socket itself had broken.
    for (const DWORD control : {static_cast<DWORD>(SIO_UDP_CONNRESET), kSioUdpNetReset}) {
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(fd, control, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
        setsockopt(fd, SOL_SOCKET, option, reinterpret_cast<const char*>(&kBytesBufferSocket),
                   sizeof kBytesBufferSocket);
    }

    const WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return fail_closing("WSACreateEvent");
    if (WSAEventSelect(fd, event, FD_READ) != 0) {
        const int code = WSAGetLastError();
        WSACloseEvent(event);
        closesocket(fd);
        return failure("WSAEventSelect", code);
    }

    DWORD segment = 0;
    int segment_length = sizeof segment;
    const bool offload = getsockopt(fd, IPPROTO_UDP, kUdpSendMsgSize,
                                    reinterpret_cast<char*>(&segment), &segment_length) == 0;

    const std::size_t coalesce = agruparRecepcoes(fd) ? kMaxCargaUdp : 0;

    return std::make_shared<SocketDatagrama>(Chave{}, fd, event, ntohs(local.sin_port), offload,
                                             coalesce);
}

std::string SocketDatagrama::textoErro(int code) {
    return os::system_error_text(static_cast<unsigned long>(code));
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
    const int result = closesocket(descritor_);
    const int code = WSAGetLastError();
    WSACloseEvent(acordar_);
    return result != 0 ? code : 0;
}

std::expected<std::size_t, SocketDatagrama::FalhaEnvio> SocketDatagrama::enviarMensagens(
    std::span<const std::span<const std::byte>> datagrams, std::span<const std::size_t> runs,
    const EnderecoUdp& to) {
    if (to.familia != EnderecoUdp::Familia::ipv4 && !to.eIpv4Mapeado()) {
        // The socket is IPv4 only; Linux refuses such a send the same way.
        return std::unexpected(FalhaEnvio{.codigo = WSAEAFNOSUPPORT});
    }
    sockaddr_in name = nomeSocket(to);
    const std::size_t run = runs.front();

    std::array<WSABUF, kLote> buffers{};
    for (std::size_t i = 0; i < run; ++i) {
        buffers[i].buf = const_cast<char*>(reinterpret_cast<const char*>(datagrams[i].data()));
        buffers[i].len = static_cast<ULONG>(datagrams[i].size());
    }
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&name);
    message.namelen = sizeof name;
    message.lpBuffers = buffers.data();
    message.dwBufferCount = static_cast<DWORD>(run);
    if (run > 1) {
        message.Control.buf = control.data();
        message.Control.len = static_cast<ULONG>(control.size());
        WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_UDP;
        header->cmsg_type = kUdpSendMsgSize;
        header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
        const auto size = static_cast<DWORD>(datagrams.front().size());
        std::memcpy(WSA_CMSG_DATA(header), &size, sizeof size);
    }

    for (;;) {
        DWORD bytes = 0;
        if (WSASendMsg(descritor_, &message, 0, &bytes, nullptr, nullptr) == 0)
            return std::size_t{1};
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return std::unexpected(FalhaEnvio{.codigo = code});
        // The event selection makes the socket non-blocking: a full send
        // buffer is waited out here, as a blocking send would, a short wait at
        // a time so that a close is seen.
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(FalhaEnvio{.fechado = true});
        WSAPOLLFD writable{descritor_, POLLWRNORM, 0};
        WSAPoll(&writable, 1, 50);
    }
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receberAlguns(
    std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
    std::span<EnderecoUdp> from, const wg::BeforeWaiting& before_waiting) {
    const std::size_t count = bufs.size();

    // Datagrams left from the last coalesced receive go first.
    std::size_t got = agrupada_ ? agrupada_->retirar(bufs, sizes, from) : 0;
    if (got == count) return got;
    for (;;) {
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        // Reset before reading: a datagram or a close after this point sets
        // the event again, so the wait below cannot miss it.
        WSAResetEvent(acordar_);
        while (got < count) {
            int code = 0;
            if (agrupada_) {
                code = receberAgrupada(descritor_, *agrupada_);
                if (code == 0) {
                    got += agrupada_->retirar(bufs.subspan(got), sizes.subspan(got),
                                              from.subspan(got));
                    continue;
                }
            } else {
                WSABUF buffer{static_cast<ULONG>(bufs[got].size()),
                              reinterpret_cast<char*>(bufs[got].data())};
                sockaddr_in sender{};
                int sender_length = sizeof sender;
                DWORD bytes = 0;
                DWORD flags = 0;
                if (WSARecvFrom(descritor_, &buffer, 1, &bytes, &flags,
                                reinterpret_cast<sockaddr*>(&sender), &sender_length, nullptr,
                                nullptr) == 0) {
                    sizes[got] = bytes;
                    from[got] = enderecoDe(sender);
                    ++got;
                    continue;
                }
                code = WSAGetLastError();
            }
            if (code == WSAEWOULDBLOCK) break;
            if (falhaSoDoDatagrama(code) || code == WSAEINTR) continue;
            if (got > 0) break;
            return std::unexpected(erroRecepcao(code));
        }
        if (got > 0) return got;
        if ((estado_.load(std::memory_order_acquire) & kBitFechado) != 0)
            return std::unexpected(erroRecepcaoFechada());
        if (before_waiting) before_waiting();
        if (WSAWaitForMultipleEvents(1, &acordar_, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED)
            return std::unexpected(erroRecepcao(WSAGetLastError()));
    }
}

}  // namespace quro
