#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "os_sockets.hpp"
#include "tunnel/endereco_udp.hpp"
#include "tunnel/envio_segmentado.hpp"
#include "tunnel/recepcao_agrupada.hpp"
#include "wg/bind.hpp"
#include "wg/error.hpp"

namespace quro {

/// One IPv4 UDP socket with batched sends and receives: the operating-system
/// seam of the transport. Sends and one receiver may run at the same time.
/// `fechar` wakes a blocked receiver, waits until no call is inside the socket
/// and only then releases the descriptor, so no call can ever reach a later
/// socket that happens to get the same descriptor.
class SocketDatagrama {
  public:
    /// The most datagrams one kernel call moves.
    static constexpr std::size_t kLote = 64;

    /// A socket bound to 0.0.0.0:`porta` (0: the system picks a free port).
    static std::expected<std::shared_ptr<SocketDatagrama>, wg::Error> abrirIpv4(
        std::uint16_t porta);

    /// Only abrirIpv4 can make one.
    class Chave {
        friend class SocketDatagrama;
        Chave() = default;
    };
    /// `bytesAgrupados`: the most bytes one coalesced receive may hold, where
    /// the system coalesces received datagrams; 0 where it does not.
    SocketDatagrama(Chave, os::SocketHandle fd, os::WakeEvent despertar, std::uint16_t porta,
                    bool gso, std::size_t bytesAgrupados = 0);
    SocketDatagrama(const SocketDatagrama&) = delete;
    SocketDatagrama& operator=(const SocketDatagrama&) = delete;
    ~SocketDatagrama();

    std::uint16_t portaLocal() const { return porta_; }

    /// Sends every datagram to `destino` (IPv4, or IPv6 mapped IPv4), in order,
    /// coalescing runs of equal-size datagrams into segmentation-offload sends
    /// where the kernel allows it.
    std::expected<void, wg::Error> enviar(std::span<const std::span<const std::byte>> datagramas,
                                          const EnderecoUdp& destino);

    /// Blocks until at least one datagram has arrived; fills buffers[i],
    /// tamanhos[i] and origens[i] for up to min(buffers.size(), kLote) datagrams and
    /// returns the count. Each time it finds none waiting it calls
    /// `antesDeEsperar` (if set), then blocks. After fechar: Error::Kind::closed.
    std::expected<std::size_t, wg::Error> receber(std::span<const std::span<std::byte>> buffers,
                                                  std::span<std::size_t> tamanhos,
                                                  std::span<EnderecoUdp> origens,
                                                  const wg::BeforeWaiting& antesDeEsperar = {});

    /// Idempotent. Returns the error of releasing the descriptor, if any.
    std::expected<void, wg::Error> fechar();

  private:
    class Uso;

    /// What the shared code knows of the system: how many messages one send
    /// call carries and which of its error codes mean what.
    struct Sistema {
        std::size_t mensagensPorEnvio;
        /// Receive errors that say the socket itself is broken.
        std::span<const int> errosPermanentesRecepcao;
        /// Send errors that refuse the segment size of an offload send.
        std::span<const int> recusasTamanho;
        /// The send error that says the device cannot segment at all (0: none).
        int recusaDispositivo;
    };
    static const Sistema kSistema;

    /// The failure of one system send: the system's error code, or the socket
    /// closed while the send waited for room in its buffer.
    struct FalhaEnvio {
        int codigo = 0;
        bool fechado = false;
    };

    // Each system's own calls.
    /// Sends sequencias.size() messages (at most kSistema.mensagensPorEnvio) in one
    /// call: message i carries the next sequencias[i] datagrams of `datagramas`, for
    /// the system to cut at the first one's size where sequencias[i] > 1. Returns
    /// how many messages the system took, at least one.
    std::expected<std::size_t, FalhaEnvio> enviarMensagens(
        std::span<const std::span<const std::byte>> datagramas,
        std::span<const std::size_t> sequencias, const EnderecoUdp& destino);
    /// receber() once admitted, with 0 < buffers.size() == tamanhos.size() ==
    /// origens.size() <= kLote.
    std::expected<std::size_t, wg::Error> receberAlguns(
        std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
        std::span<EnderecoUdp> origens, const wg::BeforeWaiting& antesDeEsperar);
    /// Wakes a receiver blocked in the system.
    void acordarReceptor();
    /// Returns once no call is inside the socket any more.
    void esperarOcioso();
    /// Releases the socket and its wake-up; 0 or the error code of the socket's.
    int liberar();
    static std::string textoErro(int codigo);

    // Shared by both systems.
    static wg::Error::Kind tipoErroRecepcao(int codigo);
    static EnvioSegmentado::Recusa recusaSegmentacao(int codigo);
    std::string textoLocal() const;
    wg::Error erroEnvio(int codigo, const EnderecoUdp& destino) const;
    wg::Error erroEnvioFechado(const EnderecoUdp& destino) const;
    wg::Error erroRecepcao(int codigo) const;
    wg::Error erroRecepcaoFechada() const;

    static constexpr std::uint32_t kBitFechado = 0x8000'0000u;
    /// Both directions' socket buffers: larger ones absorb bursts.
    static constexpr int kBytesBufferSocket = 4 << 20;

    os::SocketHandle descritor_;
    /// What wakes a blocked receiver, where the system needs one.
    os::WakeEvent acordar_;
    std::uint16_t porta_;
    /// Bit 31: closed; low bits: calls currently inside the socket.
    std::atomic<std::uint32_t> estado_{0};
    EnvioSegmentado segmentacao_;
    /// The datagrams of the last coalesced receive not yet handed out; none
    /// where the system does not coalesce.
    std::unique_ptr<RecepcaoAgrupada> agrupada_;
};

}  // namespace quro
