// What of the datagram socket both systems share: admission, the send loop
// with its offload policy, closing in order, and the error texts the
// transport's callers rely on. Each system's file holds only its own calls.
#include "tunnel/socket_datagrama.hpp"

#include <algorithm>
#include <array>

namespace quro {

/// Marks one call inside the socket; refused once the socket is closed. It
/// lets close wait until no call is inside before releasing the socket.
class SocketDatagrama::Uso {
  public:
    explicit Uso(SocketDatagrama& socket) : socket_(socket) {
        admitido_ = (socket_.estado_.fetch_add(1, std::memory_order_acquire) & kBitFechado) == 0;
        if (!admitido_) sair();
    }
    ~Uso() {
        if (admitido_) sair();
    }
    Uso(const Uso&) = delete;
    Uso& operator=(const Uso&) = delete;

    bool admitido() const { return admitido_; }

  private:
    void sair() {
        const auto before = socket_.estado_.fetch_sub(1, std::memory_order_release);
        if (before == (kBitFechado | 1)) socket_.estado_.notify_all();
    }

    SocketDatagrama& socket_;
    bool admitido_ = false;
};

SocketDatagrama::SocketDatagrama(Chave, os::SocketHandle fd, os::WakeEvent wake, std::uint16_t port,
                                 bool gso, std::size_t coalesce_bytes)
    : descritor_(fd),
      acordar_(wake),
      porta_(port),
      segmentacao_(gso),
      agrupada_(coalesce_bytes == 0 ? nullptr
                                    : std::make_unique<RecepcaoAgrupada>(coalesce_bytes)) {}

SocketDatagrama::~SocketDatagrama() {
    (void)fechar();
}

std::string SocketDatagrama::textoLocal() const {
    return "0.0.0.0:" + std::to_string(porta_);
}

wg::Error SocketDatagrama::erroEnvio(int code, const EnderecoUdp& to) const {
    return wg::Error::other("write udp " + textoLocal() + "->" + to.texto() + ": " +
                            textoErro(code));
}

wg::Error SocketDatagrama::erroEnvioFechado(const EnderecoUdp& to) const {
    return wg::Error::closed("write udp " + textoLocal() + "->" + to.texto() +
                             ": use of closed network connection");
}

wg::Error SocketDatagrama::erroRecepcao(int code) const {
    return wg::Error{tipoErroRecepcao(code), "read udp " + textoLocal() + ": " + textoErro(code)};
}

wg::Error::Kind SocketDatagrama::tipoErroRecepcao(int code) {
    return std::ranges::find(kSistema.errosPermanentesRecepcao, code) !=
                   kSistema.errosPermanentesRecepcao.end()
               ? wg::Error::Kind::permanent
               : wg::Error::Kind::other;
}

EnvioSegmentado::Recusa SocketDatagrama::recusaSegmentacao(int code) {
    if (code != 0 && code == kSistema.recusaDispositivo)
        return EnvioSegmentado::Recusa::dispositivo;
    if (std::ranges::find(kSistema.recusasTamanho, code) != kSistema.recusasTamanho.end())
        return EnvioSegmentado::Recusa::tamanho;
    return EnvioSegmentado::Recusa::nenhuma;
}

wg::Error SocketDatagrama::erroRecepcaoFechada() const {
    return wg::Error::closed("read udp " + textoLocal() + ": use of closed network connection");
}

std::expected<void, wg::Error> SocketDatagrama::fechar() {
    const auto before = estado_.fetch_or(kBitFechado, std::memory_order_acq_rel);
    if ((before & kBitFechado) != 0) return {};

    acordarReceptor();
    esperarOcioso();
    if (const int code = liberar(); code != 0)
        return std::unexpected(
            wg::Error::other("close udp " + textoLocal() + ": " + textoErro(code)));
    return {};
}

std::expected<void, wg::Error> SocketDatagrama::enviar(
    std::span<const std::span<const std::byte>> datagrams, const EnderecoUdp& to) {
    Uso use(*this);
    if (!use.admitido()) return std::unexpected(erroEnvioFechado(to));
    if (to.familia == EnderecoUdp::Familia::nenhuma) {
        return std::unexpected(wg::Error::other("write udp " + textoLocal() + ": missing address"));
    }
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        // As many messages as one system call carries, each a run of
        // datagrams for the offload, kLote datagrams at most.
        const auto rest = datagrams.subspan(sent);
        std::array<std::size_t, kLote> runs{};
        std::size_t messages = 0;
        std::size_t planned = 0;
        while (planned < rest.size() && planned < kLote && messages < kSistema.mensagensPorEnvio) {
            const std::size_t run = segmentacao_.sequencia(rest.subspan(planned), kLote - planned);
            runs[messages++] = run;
            planned += run;
        }

        const auto taken = enviarMensagens(rest, std::span(runs).first(messages), to);
        if (!taken) {
            if (taken.error().fechado) return std::unexpected(erroEnvioFechado(to));
            const int code = taken.error().codigo;
            // A refused offload send goes again, cut another way.
            if (runs[0] > 1 &&
                segmentacao_.aprenderRecusa(recusaSegmentacao(code), rest.front().size()))
                continue;
            return std::unexpected(erroEnvio(code, to));
        }
        for (std::size_t i = 0; i < *taken; ++i) sent += runs[i];
    }
    return {};
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receber(
    std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
    std::span<EnderecoUdp> from, const wg::BeforeWaiting& before_waiting) {
    Uso use(*this);
    if (!use.admitido()) return std::unexpected(erroRecepcaoFechada());

    const std::size_t count = std::min({bufs.size(), sizes.size(), from.size(), kLote});
    if (count == 0) return std::size_t{0};
    return receberAlguns(bufs.first(count), sizes.first(count), from.first(count), before_waiting);
}

}  // namespace quro
