#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "forward/espera_tunel.hpp"
#include "os_sockets.hpp"
#include "tcpip/tcp_connection.hpp"

namespace quro {

/// How a direct delivery ended, for the relay to go on from.
enum class FimEntrega {
    /// The local socket's buffer filled; what it did not take is still in the
    /// tunnel connection.
    localCheio,
    /// The destination ended its stream and all of it was delivered.
    fimDoFluxo,
    falhaTunel,
    falhaLocal,
};

/// Bytes the destination sends go from the tunnel connection to the local
/// socket on whichever thread the stack wakes its reader on (the engine's
/// receive thread, once per inbound batch), with no hand-off to an event loop.
class EntregaDireta : public std::enable_shared_from_this<EntregaDireta> {
  public:
    using Fim = std::function<void(FimEntrega)>;

    /// Delivers until that cannot go on, then calls `fim` once.
    static void iniciar(std::shared_ptr<tcpip::TcpConnection> tunel, os::SocketHandle local,
                        Fim fim);

  private:
    EntregaDireta(std::shared_ptr<tcpip::TcpConnection> tunel, os::SocketHandle local, Fim fim)
        : tunel_(std::move(tunel)), local_(local), fim_(std::move(fim)) {}

    void esperar();
    /// `lote`: the stack's batch that made the connection readable; what
    /// reading sends (a window update) goes in it.
    void quandoLegivel(tcpip::Batch& lote);
    /// Moves what the tunnel connection holds; false once delivery ended.
    bool entregar(tcpip::Batch& lote);
    bool terminar(FimEntrega fim);

    std::shared_ptr<tcpip::TcpConnection> tunel_;
    os::SocketHandle local_;
    Fim fim_;
    /// Wake-ups not yet answered by a pass of entregar().
    std::atomic<int> chamadas_{0};
};

/// Completes on the operation's executor with how the delivery ended. The
/// local socket must stay open until then, and nothing else may read the
/// tunnel connection or write the local socket meanwhile.
template <typename Token>
auto entregarDoTunel(std::shared_ptr<tcpip::TcpConnection> tunel, os::SocketHandle local,
                     Token&& token) {
    return asio::async_initiate<Token, void(FimEntrega)>(
        [tunel = std::move(tunel), local](auto handler) mutable {
            EntregaDireta::iniciar(std::move(tunel), local,
                                   detalhe::retomarNoExecutor(std::move(handler)));
        },
        token);
}

}  // namespace quro
