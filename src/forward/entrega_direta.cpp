#include "forward/entrega_direta.hpp"

#include <span>

namespace quro {

void EntregaDireta::iniciar(std::shared_ptr<tcpip::TcpConnection> tunel, os::SocketHandle local,
                            Fim fim) {
    std::shared_ptr<EntregaDireta> entrega(
        new EntregaDireta(std::move(tunel), local, std::move(fim)));
    entrega->esperar();
}

void EntregaDireta::esperar() {
    tunel_->wait_readable(
        [proprio = shared_from_this()](tcpip::Batch& lote) { proprio->quandoLegivel(lote); });
}

// The stack may call back at once from inside esperar() on this thread, or on
// another thread while a pass still runs here: the calls are counted, and the
// thread that found none running makes one pass for each.
void EntregaDireta::quandoLegivel(tcpip::Batch& lote) {
    if (chamadas_.fetch_add(1) != 0) return;
    do {
        if (!entregar(lote)) return;
    } while (chamadas_.fetch_sub(1) != 1);
}

bool EntregaDireta::entregar(tcpip::Batch& lote) {
    for (;;) {
        // The bytes go to the local socket from where the stack holds them;
        // what the socket does not take stays there, and holds the window.
        std::expected<std::size_t, int> enviados = 0;
        bool cheio = false;
        const auto lidos = tunel_->read_with(
            [&](std::span<const std::byte> primeiro, std::span<const std::byte> segundo) {
                const std::size_t todos = primeiro.size() + segundo.size();
                enviados = os::send_now(local_, primeiro, segundo);
                if (!enviados) return todos;  // the relay ends: nothing more to keep
                cheio = *enviados < todos;
                return *enviados;
            },
            lote);
        if (!enviados) return terminar(FimEntrega::falhaLocal);
        if (cheio) return terminar(FimEntrega::localCheio);
        if (lidos) {
            if (*lidos == 0) return terminar(FimEntrega::fimDoFluxo);
            continue;
        }
        if (lidos.error().code != tcpip::Errc::would_block) return terminar(FimEntrega::falhaTunel);
        esperar();
        return true;
    }
}

bool EntregaDireta::terminar(FimEntrega fim) {
    fim_(fim);
    return false;
}

}  // namespace quro
