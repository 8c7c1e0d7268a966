#include "forward/entrega_direta.hpp"

#include <span>

#include "forward/reserva_buffers.hpp"

namespace quro {

void EntregaDireta::iniciar(std::shared_ptr<tcpip::TcpConnection> tunel, os::SocketHandle local,
                            Fim fim) {
    std::shared_ptr<EntregaDireta> entrega(
        new EntregaDireta(std::move(tunel), local, std::move(fim)));
    entrega->esperar();
}

void EntregaDireta::esperar() {
    tunel_->wait_readable([self = shared_from_this()] { self->quandoLegivel(); });
}

// The stack may call back at once from inside esperar() on this thread, or on
// another thread while a pass still runs here: the calls are counted, and the
// thread that found none running makes one pass for each.
void EntregaDireta::quandoLegivel() {
    if (chamadas_.fetch_add(1) != 0) return;
    do {
        if (!entregar()) return;
    } while (chamadas_.fetch_sub(1) != 1);
}

bool EntregaDireta::entregar() {
    // One buffer per thread that delivers: the stack's few threads, never an
    // idle connection.
    thread_local std::vector<std::byte> buffer(ReservaBuffers::kTamanho);
    for (;;) {
        const auto lidos = tunel_->read_some(buffer);
        if (!lidos) {
            if (lidos.error().code != tcpip::Errc::would_block)
                return terminar({FimEntrega::Como::falhaTunel, {}});
            esperar();
            return true;
        }
        if (*lidos == 0) return terminar({FimEntrega::Como::fimDoFluxo, {}});
        const auto dados = std::span<const std::byte>(buffer).first(*lidos);
        const auto enviados = os::send_now(local_, dados);
        if (!enviados) return terminar({FimEntrega::Como::falhaLocal, {}});
        if (*enviados < dados.size()) {
            return terminar({FimEntrega::Como::restante,
                             std::vector<std::byte>(dados.begin() + static_cast<std::ptrdiff_t>(
                                                                        *enviados),
                                                    dados.end())});
        }
    }
}

bool EntregaDireta::terminar(FimEntrega fim) {
    fim_(std::move(fim));
    return false;
}

}  // namespace quro
