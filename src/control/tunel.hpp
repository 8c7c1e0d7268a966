#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "control/configuracao_verificada.hpp"
#include "control/evento.hpp"
#include "control/falha.hpp"

namespace quro {

/// Destination text -> local TCP port, as announced in `pronto`.
using Portas = ObjetoInteiros;

/// The tunnel as the lifecycle drives it: one method per start-up position it
/// fills, called once each, in the order below, on the main thread. A step
/// that fails returns its context and error texts; the lifecycle reports it
/// and ends the process, so no later step runs and nothing is closed. The
/// implementation owns what the steps create for the whole run.
class Tunel {
  public:
    virtual ~Tunel() = default;

    /// Position 3: the network stack, its address and default route.
    virtual std::expected<void, Falha> construirPilha(const ConfiguracaoVerificada& verificada) = 0;

    /// Position 5: the packet device over the stack's link queue, with its
    /// interface-up event queued. Closing the device cancels `contexto`.
    virtual std::expected<void, Falha> criarDispositivoPacotes(std::stop_source contexto) = 0;

    /// Position 6: the engine's log level, the UDP transport and the WireGuard device.
    virtual std::expected<void, Falha> criarWireGuard() = 0;

    /// Position 7: compose and apply the engine configuration.
    virtual std::expected<void, Falha> configurarWireGuard(
        const ConfiguracaoVerificada& verificada) = 0;

    /// Position 8: bring the WireGuard device up.
    virtual std::expected<void, Falha> ativarWireGuard() = 0;

    /// Position 9: one loopback listener and forwarder per destination, in
    /// list order; gives the port map.
    virtual std::expected<Portas, Falha> iniciarEncaminhadores(
        const std::vector<std::string>& encaminhar, std::stop_token contexto) = 0;

    /// Position 11: the status task, which reports `estado` until `contexto`
    /// ends; for a gateway named by its host name, also the task that looks
    /// the name up again while handshakes go unanswered.
    virtual std::expected<void, Falha> iniciarEstado(std::stop_token contexto) = 0;

    /// Shut-down: close the WireGuard device (which closes the packet device
    /// and the transport). The lifecycle cancels the run context afterwards.
    virtual void fecharWireGuard() = 0;
};

/// A tunnel whose every step succeeds and builds nothing: no forwarders, so
/// `pronto` carries an empty port map.
class TunelInerte final : public Tunel {
  public:
    std::expected<void, Falha> construirPilha(const ConfiguracaoVerificada&) override { return {}; }
    std::expected<void, Falha> criarDispositivoPacotes(std::stop_source) override { return {}; }
    std::expected<void, Falha> criarWireGuard() override { return {}; }
    std::expected<void, Falha> configurarWireGuard(const ConfiguracaoVerificada&) override {
        return {};
    }
    std::expected<void, Falha> ativarWireGuard() override { return {}; }
    std::expected<Portas, Falha> iniciarEncaminhadores(const std::vector<std::string>&,
                                                       std::stop_token) override {
        return Portas{};
    }
    std::expected<void, Falha> iniciarEstado(std::stop_token) override { return {}; }
    void fecharWireGuard() override {}
};

}  // namespace quro
