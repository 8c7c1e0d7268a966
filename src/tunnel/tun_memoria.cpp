#include "tunnel/tun_memoria.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quro {

namespace {

constexpr std::byte kVersaoIpv4{0x40};

bool eIpv4(std::span<const std::byte> pacote) {
    return (pacote.front() & std::byte{0xf0}) == kVersaoIpv4;
}

}  // namespace

TunMemoria::TunMemoria(std::shared_ptr<tcpip::LinkQueue> ep, std::stop_source contexto)
    : enlace_(std::move(ep)), contexto_(contexto.get_token()), cancelar_(std::move(contexto)) {
    const auto espaco = enlace_->room();
    empresta_ = espaco.head >= wg::kTunHeadroom && espaco.tail >= wg::kTunTailroom;
    eventos_.colocar(wg::TunEvent::up);
}

std::expected<std::size_t, wg::Error> TunMemoria::read(
    std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
    std::size_t deslocamento) {
    const std::size_t quantos = std::min({buffers.size(), tamanhos.size(), kLote});
    if (quantos == 0) {
        return 0;
    }
    // The room after the engine's headroom; a packet longer than it is cut.
    std::array<std::span<std::byte>, kLote> salas;
    for (std::size_t i = 0; i < quantos; ++i) {
        salas[i] = buffers[i].subspan(std::min(deslocamento, buffers[i].size()));
    }
    const std::size_t lidos = enlace_->read_outbound(std::span(salas.data(), quantos),
                                                     tamanhos.first(quantos), contexto_);
    if (lidos == 0) {
        return std::unexpected(wg::Error::closed("file already closed"));
    }
    for (std::size_t i = 0; i < lidos; ++i) {
        tamanhos[i] = std::min(tamanhos[i], salas[i].size());
    }
    return lidos;
}

bool TunMemoria::lends() const {
    return empresta_;
}

std::expected<void, wg::Error> TunMemoria::wait_lendable() {
    if (!enlace_->wait_outbound(contexto_)) {
        return std::unexpected(wg::Error::closed("file already closed"));
    }
    return {};
}

std::expected<std::size_t, wg::Error> TunMemoria::lend(std::span<std::span<std::byte>> pacotes,
                                                       std::span<std::size_t> tamanhos) {
    give_back();
    const std::size_t quantos = std::min({pacotes.size(), tamanhos.size(), kLote});
    if (quantos == 0) {
        return 0;
    }
    quantosEmprestados_ =
        enlace_->lend_outbound(std::span(emprestados_).first(quantos), contexto_, /*wait=*/false);
    for (std::size_t i = 0; i < quantosEmprestados_; ++i) {
        const auto pacote = emprestados_[i].packet;
        pacotes[i] = {pacote.data() - wg::kTunHeadroom,
                      wg::kTunHeadroom + pacote.size() + wg::kTunTailroom};
        tamanhos[i] = pacote.size();
    }
    return quantosEmprestados_;
}

void TunMemoria::give_back() {
    enlace_->give_back(std::span(emprestados_).first(std::exchange(quantosEmprestados_, 0)));
}

/// One receiving thread's writes: the stack acknowledges the data of each
/// connection once for all the runs written until the flush, which the
/// engine calls before it waits for more.
class TunMemoria::Escritor final : public wg::TunWriter {
  public:
    explicit Escritor(TunMemoria& tun)
        : tun_(tun), lote_(tun.quemToma(), tcpip::Batch::Acks::to_flush) {}

    std::expected<std::size_t, wg::Error> write(std::span<const std::span<const std::byte>> pacotes,
                                                std::size_t deslocamento) override {
        tun_.injetar(pacotes, deslocamento, lote_);
        return pacotes.size();
    }
    std::expected<void, wg::Error> flush() override {
        lote_.flush();
        return {};
    }

  private:
    TunMemoria& tun_;
    tcpip::Batch lote_;
};

const tcpip::LinkQueue* TunMemoria::quemToma() const {
    return empresta_ ? enlace_.get() : nullptr;
}

void TunMemoria::injetar(std::span<const std::span<const std::byte>> pacotes,
                         std::size_t deslocamento, tcpip::Batch& lote) {
    for (const auto& pacote : pacotes) {
        if (deslocamento >= pacote.size()) {
            continue;
        }
        const auto bytes = pacote.subspan(deslocamento);
        // The stack copies what it keeps, so the engine's buffer is free again
        // as soon as this returns.
        if (eIpv4(bytes)) {
            enlace_->inject_inbound(bytes, lote);
        }
    }
    lote.end_run();
}

std::expected<std::size_t, wg::Error> TunMemoria::write(
    std::span<const std::span<const std::byte>> pacotes, std::size_t deslocamento) {
    tcpip::Batch lote(quemToma(), tcpip::Batch::Acks::to_run_end);
    injetar(pacotes, deslocamento, lote);
    return pacotes.size();
}

std::unique_ptr<wg::TunWriter> TunMemoria::open_writer() {
    return std::make_unique<Escritor>(*this);
}

std::expected<int, wg::Error> TunMemoria::mtu() {
    // The device's packets are the link queue's.
    return static_cast<int>(enlace_->mtu());
}

std::optional<wg::TunEvent> TunMemoria::next_event(std::stop_token parada) {
    return eventos_.retirar(std::move(parada), contexto_);
}

std::expected<void, wg::Error> TunMemoria::close() {
    std::call_once(fechado_, [this] {
        cancelar_.request_stop();
        enlace_->close();
    });
    return {};
}

std::size_t TunMemoria::batch_size() const {
    return kLote;
}

void TunMemoria::FilaEventos::colocar(wg::TunEvent evento) {
    {
        const std::lock_guard trava(trava_);
        evento_ = evento;
    }
    mudou_.notify_all();
}

std::optional<wg::TunEvent> TunMemoria::FilaEventos::retirar(std::stop_token parada,
                                                             std::stop_token fim) {
    // Registered before the lock is taken: it may run at once, on this thread.
    const std::stop_callback acordar(fim, [this] {
        const std::lock_guard trava(trava_);
        mudou_.notify_all();
    });
    std::unique_lock trava(trava_);
    mudou_.wait(trava, parada, [&] { return evento_.has_value() || fim.stop_requested(); });
    return std::exchange(evento_, std::nullopt);
}

}  // namespace quro
