#pragma once

#include <memory>
#include <optional>
#include <string>

#include "control/tunel.hpp"
#include "forward/encaminhadores.hpp"
#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"
#include "tunnel/monitor_estado.hpp"
#include "tunnel/nova_resolucao.hpp"
#include "tunnel/tun_memoria.hpp"
#include "tunnel/udp_bind.hpp"
#include "wg/device.hpp"

namespace quro {

/// The tunnel the program runs: the user-space stack behind the in-memory
/// packet device, the WireGuard engine over it and the UDP transport, the
/// forwarders, the status task and, for a gateway named by its host name, the
/// task that looks the name up again. It owns each of them for the whole run.
class TunelWireGuard final : public Tunel {
  public:
    TunelWireGuard() = default;
    ~TunelWireGuard() override;
    TunelWireGuard(const TunelWireGuard&) = delete;
    TunelWireGuard& operator=(const TunelWireGuard&) = delete;

    std::expected<void, Falha> construirPilha(const ConfiguracaoVerificada& verificada) override;
    std::expected<void, Falha> criarDispositivoPacotes(std::stop_source contexto) override;
    std::expected<void, Falha> criarWireGuard() override;
    std::expected<void, Falha> configurarWireGuard(
        const ConfiguracaoVerificada& verificada) override;
    std::expected<void, Falha> ativarWireGuard() override;
    std::expected<Portas, Falha> iniciarEncaminhadores(const std::vector<std::string>& encaminhar,
                                                       std::stop_token contexto) override;
    std::expected<void, Falha> iniciarEstado(std::stop_token contexto) override;
    void fecharWireGuard() override;

  private:
    void iniciarNovaResolucao(std::stop_token contexto);

    // Declared in the order they are built, so they are destroyed in reverse.
    std::shared_ptr<tcpip::LinkQueue> enlace_;
    std::unique_ptr<tcpip::Stack> pilha_;
    std::shared_ptr<TunMemoria> dispositivo_;
    std::shared_ptr<UdpBind> transporte_;
    std::unique_ptr<wg::Device> wireguard_;
    std::unique_ptr<Encaminhadores> encaminhadores_;
    std::optional<MonitorEstado> estado_;
    std::optional<NovaResolucao> novaResolucao_;
    // The gateway as configured: its endpoint text and public key.
    std::string endpointGateway_;
    std::string chaveGatewayHex_;
};

}  // namespace quro
