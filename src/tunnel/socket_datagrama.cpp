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
        const auto antes = socket_.estado_.fetch_sub(1, std::memory_order_release);
        if (antes == (kBitFechado | 1)) socket_.estado_.notify_all();
    }

    SocketDatagrama& socket_;
    bool admitido_ = false;
};

SocketDatagrama::SocketDatagrama(Chave, os::SocketHandle fd, os::WakeEvent despertar,
                                 std::uint16_t porta, bool gso, std::size_t bytesAgrupados)
    : descritor_(fd),
      acordar_(despertar),
      porta_(porta),
      segmentacao_(gso),
      agrupada_(bytesAgrupados == 0 ? nullptr
                                    : std::make_unique<RecepcaoAgrupada>(bytesAgrupados)) {}

SocketDatagrama::~SocketDatagrama() {
    (void)fechar();
}

std::string SocketDatagrama::textoLocal() const {
    return "0.0.0.0:" + std::to_string(porta_);
}

wg::Error SocketDatagrama::erroEnvio(int codigo, const EnderecoUdp& destino) const {
    return wg::Error::other("write udp " + textoLocal() + "->" + destino.texto() + ": " +
                            textoErro(codigo));
}

wg::Error SocketDatagrama::erroEnvioFechado(const EnderecoUdp& destino) const {
    return wg::Error::closed("write udp " + textoLocal() + "->" + destino.texto() +
                             ": use of closed network connection");
}

wg::Error SocketDatagrama::erroRecepcao(int codigo) const {
    return wg::Error{tipoErroRecepcao(codigo),
                     "read udp " + textoLocal() + ": " + textoErro(codigo)};
}

wg::Error::Kind SocketDatagrama::tipoErroRecepcao(int codigo) {
    return std::ranges::find(kSistema.errosPermanentesRecepcao, codigo) !=
                   kSistema.errosPermanentesRecepcao.end()
               ? wg::Error::Kind::permanent
               : wg::Error::Kind::other;
}

EnvioSegmentado::Recusa SocketDatagrama::recusaSegmentacao(int codigo) {
    if (codigo != 0 && codigo == kSistema.recusaDispositivo)
        return EnvioSegmentado::Recusa::dispositivo;
    if (std::ranges::find(kSistema.recusasTamanho, codigo) != kSistema.recusasTamanho.end())
        return EnvioSegmentado::Recusa::tamanho;
    return EnvioSegmentado::Recusa::nenhuma;
}

wg::Error SocketDatagrama::erroRecepcaoFechada() const {
    return wg::Error::closed("read udp " + textoLocal() + ": use of closed network connection");
}

std::expected<void, wg::Error> SocketDatagrama::fechar() {
    const auto antes = estado_.fetch_or(kBitFechado, std::memory_order_acq_rel);
    if ((antes & kBitFechado) != 0) return {};

    acordarReceptor();
    esperarOcioso();
    if (const int codigo = liberar(); codigo != 0)
        return std::unexpected(
            wg::Error::other("close udp " + textoLocal() + ": " + textoErro(codigo)));
    return {};
}

std::expected<void, wg::Error> SocketDatagrama::enviar(
    std::span<const std::span<const std::byte>> datagramas, const EnderecoUdp& destino) {
    Uso uso(*this);
    if (!uso.admitido()) return std::unexpected(erroEnvioFechado(destino));
    if (destino.familia == EnderecoUdp::Familia::nenhuma) {
        return std::unexpected(wg::Error::other("write udp " + textoLocal() + ": missing address"));
    }
    std::size_t enviados = 0;
    while (enviados < datagramas.size()) {
        // As many messages as one system call carries, each a run of
        // datagrams for the offload, kLote datagrams at most.
        const auto resto = datagramas.subspan(enviados);
        std::array<std::size_t, kLote> sequencias{};
        std::size_t mensagens = 0;
        std::size_t planejados = 0;
        while (planejados < resto.size() && planejados < kLote &&
               mensagens < kSistema.mensagensPorEnvio) {
            const std::size_t seguidos =
                segmentacao_.sequencia(resto.subspan(planejados), kLote - planejados);
            sequencias[mensagens++] = seguidos;
            planejados += seguidos;
        }

        const auto tomados =
            enviarMensagens(resto, std::span(sequencias).first(mensagens), destino);
        if (!tomados) {
            if (tomados.error().fechado) return std::unexpected(erroEnvioFechado(destino));
            const int codigo = tomados.error().codigo;
            // A refused offload send goes again, cut another way.
            if (sequencias[0] > 1 &&
                segmentacao_.aprenderRecusa(recusaSegmentacao(codigo), resto.front().size()))
                continue;
            return std::unexpected(erroEnvio(codigo, destino));
        }
        for (std::size_t i = 0; i < *tomados; ++i) enviados += sequencias[i];
    }
    return {};
}

std::expected<std::size_t, wg::Error> SocketDatagrama::receber(
    std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
    std::span<EnderecoUdp> origens, const wg::BeforeWaiting& antesDeEsperar) {
    Uso uso(*this);
    if (!uso.admitido()) return std::unexpected(erroRecepcaoFechada());

    const std::size_t quantidade =
        std::min({buffers.size(), tamanhos.size(), origens.size(), kLote});
    if (quantidade == 0) return std::size_t{0};
    return receberAlguns(buffers.first(quantidade), tamanhos.first(quantidade),
                         origens.first(quantidade), antesDeEsperar);
}

}  // namespace quro
