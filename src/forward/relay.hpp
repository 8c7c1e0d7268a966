#pragma once

#include <asio.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <unordered_set>

#include "forward/reserva_buffers.hpp"
#include "tcpip/address.hpp"
#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"
#include "tcpip/tcp_connection.hpp"

namespace quro {

/// The two ends of one relayed connection. Only the event loop touches it,
/// but for a direct delivery, which writes to the local socket from the
/// stack's thread while the relay's task waits for it to end.
struct Relay {
    explicit Relay(asio::ip::tcp::socket conexaoLocal) : local(std::move(conexaoLocal)) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    /// The tunnel connection is closed before the local one.
    ~Relay();

    /// Stops both copy directions: closes the tunnel connection and cancels
    /// what waits on the local one.
    void encerrar();

    asio::ip::tcp::socket local;
    std::shared_ptr<tcpip::TcpConnection> tunel;
    /// Set when the tunnel connection failed or the forwarders are going
    /// away: neither direction copies any further.
    bool encerrado = false;
};

/// Lets the event loop send the packets the stack queues while a relay reads
/// from or writes to it (the window updates a drained receive buffer announces,
/// the segments of written bytes) itself, instead of waking the engine's reader
/// for them. Empty: the reader sends them.
struct EnvioDireto {
    std::shared_ptr<tcpip::LinkQueue> enlace;
    /// Seals and sends what the link queue holds, on the calling thread.
    std::function<void()> enviar;
};

/// What every relay shares: the stack, the stop of pending dials, the set of
/// live relays (so the forwarders can end them all when they go away) and the
/// buffers a relay borrows while it copies towards its local client.
struct RecursosRelay {
    explicit RecursosRelay(tcpip::Stack& p, EnvioDireto e = {}) : pilha(p), envio(std::move(e)) {}

    tcpip::Stack& pilha;
    EnvioDireto envio;
    /// Requested when the run context is cancelled or the forwarders go away.
    std::stop_source discagens;
    std::unordered_set<Relay*> abertos;
    ReservaBuffers buffers;
    bool encerrando = false;

    void encerrarTodos();
};

/// Serves one accepted local connection: dials the destination (15 s for
/// set-up only), then copies both ways until both directions end, then closes
/// the tunnel connection and the local one. Failures are not reported.
asio::awaitable<void> atenderConexao(asio::ip::tcp::socket local, tcpip::FullAddress destino,
                                     RecursosRelay& recursos);

}  // namespace quro
