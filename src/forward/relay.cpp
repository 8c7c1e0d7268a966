#include "forward/relay.hpp"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <span>

#include "forward/entrega_direta.hpp"
#include "forward/espera_tunel.hpp"

namespace quro {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

constexpr auto kLimiteDiscagem = 15s;

/// Keeps a relay in the set of live relays while its task runs.
class Registro {
  public:
    Registro(RecursosRelay& recursos, Relay& relay) : recursos_(recursos), relay_(relay) {
        recursos_.abertos.insert(&relay_);
        if (recursos_.encerrando) relay_.encerrado = true;
    }
    ~Registro() { recursos_.abertos.erase(&relay_); }
    Registro(const Registro&) = delete;
    Registro& operator=(const Registro&) = delete;

  private:
    RecursosRelay& recursos_;
    Relay& relay_;
};

asio::mutable_buffer comoBuffer(std::span<std::byte> bytes) {
    return {bytes.data(), bytes.size()};
}

/// Runs `chamada` (a dial, or a read or write on a tunnel connection) with a
/// batch of its own; what it makes the stack queue (a SYN, data, a window
/// update) is sealed and sent on this thread, with no wake-up of the engine's
/// reader.
template <typename Chamada>
void comEnvioDireto(const EnvioDireto& envio, Chamada&& chamada) {
    tcpip::Batch lote(envio.enlace.get());
    chamada(lote);
    if (lote.take_queued()) envio.enviar();
}

/// The most one read from the local socket takes, straight into the tunnel
/// connection's send buffer: the most one write queues for sending at once.
constexpr std::size_t kLeituraMaxima = 64 * 1024;

/// Local client -> destination. When the local client ends its stream (or its
/// connection fails), the destination sees the end of the stream and may still
/// answer. The local socket is non-blocking: reads go on back to back while
/// bytes wait, each straight into the tunnel connection's send buffer.
asio::awaitable<void> copiarParaTunel(Relay& relay, RecursosRelay& recursos) {
    while (!relay.encerrado) {
        asio::error_code erro;
        std::size_t lidos = 0;
        std::expected<std::size_t, tcpip::Error> escritos;
        comEnvioDireto(recursos.envio, [&](tcpip::Batch& lote) {
            escritos = relay.tunel->write_with(
                kLeituraMaxima,
                [&](std::span<std::byte> primeiro, std::span<std::byte> segundo) {
                    const std::array pedacos{comoBuffer(primeiro), comoBuffer(segundo)};
                    lidos = relay.local.read_some(pedacos, erro);
                    return erro ? 0 : lidos;
                },
                lote);
        });
        if (!escritos) {
            if (escritos.error().code != tcpip::Errc::would_block) break;
            co_await esperarEscrita(*relay.tunel, asio::use_awaitable);
            continue;
        }
        if (erro == asio::error::would_block) {
            co_await relay.local.async_wait(asio::socket_base::wait_read,
                                            asio::redirect_error(asio::use_awaitable, erro));
            if (erro) break;
            continue;
        }
        if (erro || lidos == 0 || relay.encerrado) break;
    }
    comEnvioDireto(recursos.envio,
                   [&](tcpip::Batch& lote) { (void)relay.tunel->shutdown_write(lote); });
}

/// Destination -> local client. The end of the destination's stream becomes
/// the end of the local stream; a failed tunnel connection ends the relay.
/// It borrows a copy buffer only while it moves bytes itself: while nothing
/// waits, what arrives is delivered straight from the stack's thread, from
/// where the stack holds it; this task takes over again when the local socket
/// has been full or the stream ends.
asio::awaitable<void> copiarDoTunel(Relay& relay, RecursosRelay& recursos) {
    ReservaBuffers::Emprestimo buffer(recursos.buffers);
    while (!relay.encerrado) {
        asio::error_code erro;
        std::expected<std::size_t, tcpip::Error> lidos;
        comEnvioDireto(recursos.envio, [&](tcpip::Batch& lote) {
            lidos = relay.tunel->read_some(buffer.bytes(), lote);
        });
        if (!lidos && lidos.error().code == tcpip::Errc::would_block) {
            buffer.soltar();
            const FimEntrega fim = co_await entregarDoTunel(
                relay.tunel, relay.local.native_handle(), asio::use_awaitable);
            if (fim == FimEntrega::localCheio) {
                co_await relay.local.async_wait(asio::socket_base::wait_write,
                                                asio::redirect_error(asio::use_awaitable, erro));
                if (erro) break;
                continue;
            }
            if (fim == FimEntrega::fimDoFluxo) {
                lidos = 0;
            } else if (fim == FimEntrega::falhaLocal) {
                break;
            } else {
                lidos = std::unexpected(tcpip::Error{tcpip::Errc::closed});
            }
        }
        if (!lidos) {
            relay.encerrar();
            break;
        }
        if (*lidos == 0) {
            relay.local.shutdown(asio::ip::tcp::socket::shutdown_send, erro);
            break;
        }
        co_await asio::async_write(relay.local, comoBuffer(buffer.bytes().first(*lidos)),
                                   asio::redirect_error(asio::use_awaitable, erro));
        if (erro) break;
    }
}

}  // namespace

Relay::~Relay() {
    if (tunel) tunel->close();
}

void Relay::encerrar() {
    encerrado = true;
    if (tunel) tunel->close();
    asio::error_code ignorado;
    local.cancel(ignorado);
}

void RecursosRelay::encerrarTodos() {
    encerrando = true;
    discagens.request_stop();
    for (Relay* relay : abertos) relay->encerrar();
}

asio::awaitable<void> atenderConexao(asio::ip::tcp::socket local, tcpip::FullAddress destino,
                                     RecursosRelay& recursos) {
    Relay relay(std::move(local));
    Registro registro(recursos, relay);
    asio::error_code ignorado;
    relay.local.set_option(asio::ip::tcp::no_delay(true), ignorado);
    relay.local.non_blocking(true, ignorado);

    auto discado = co_await discar(
        recursos.pilha, destino, std::chrono::steady_clock::now() + kLimiteDiscagem,
        recursos.discagens.get_token(),
        [&envio = recursos.envio](auto&& chamada) { comEnvioDireto(envio, chamada); },
        asio::use_awaitable);
    if (!discado) {
        relay.local.close(ignorado);
        co_return;
    }
    relay.tunel = std::move(*discado);
    if (!relay.encerrado)
        co_await (copiarParaTunel(relay, recursos) && copiarDoTunel(relay, recursos));

    comEnvioDireto(recursos.envio, [&](tcpip::Batch& lote) { relay.tunel->close(lote); });
    relay.local.close(ignorado);
}

}  // namespace quro
