#include "tunnel/tunel_wireguard.hpp"

#include <sodium.h>

#include "control/saida.hpp"
#include "forward/destino.hpp"
#include "tunnel/configuracao_motor.hpp"
#include "tunnel/endpoint_estado.hpp"
#include "tunnel/memoria_livre.hpp"
#include "tunnel/nivel_log.hpp"
#include "tunnel/registro_saida_padrao.hpp"
#include "tunnel/texto_endpoint.hpp"
#include "tunnel/udp_endpoint.hpp"
#include "tunnel/ultimo_handshake.hpp"

namespace quro {
namespace {

constexpr std::size_t kFilaEnlace = 512;
constexpr std::size_t kMtuEnlace = 1420;
constexpr std::string_view kPrefixoLog = "[túnel] ";

}  // namespace

TunelWireGuard::~TunelWireGuard() {
    // The relays and the status task use the stack and the engine: stop them
    // first, then the engine, which closes the packet device and the transport.
    novaResolucao_.reset();
    estado_.reset();
    encaminhadores_.reset();
    if (wireguard_) wireguard_->close();
}

std::expected<void, Falha> TunelWireGuard::construirPilha(
    const ConfiguracaoVerificada& verificada) {
    // Every outbound buffer keeps the engine's room around its packet, so the
    // engine seals packets where the stack built them.
    enlace_ = tcpip::LinkQueue::create(kFilaEnlace, kMtuEnlace,
                                       {.head = wg::kTunHeadroom, .tail = wg::kTunTailroom});
    pilha_ = tcpip::Stack::create();
    if (auto criada = pilha_->create_nic(kInterfaceTunel, enlace_); !criada) {
        return std::unexpected(Falha{"pilha", criada.error().message()});
    }
    tcpip::Ipv4Address endereco{verificada.endereco.endereco};
    if (auto instalado = pilha_->add_address(kInterfaceTunel, endereco); !instalado) {
        return std::unexpected(Falha{"endereço", instalado.error().message()});
    }
    pilha_->set_default_route(kInterfaceTunel);
    return {};
}

std::expected<void, Falha> TunelWireGuard::criarDispositivoPacotes(std::stop_source contexto) {
    dispositivo_ = std::make_shared<TunMemoria>(enlace_, std::move(contexto));
    return {};
}

std::expected<void, Falha> TunelWireGuard::criarWireGuard() {
    wg::Logger registro(nivelLogDoAmbiente(), std::string(kPrefixoLog),
                        registroSaidaPadrao(std::string(kPrefixoLog)));
    transporte_ = std::make_shared<UdpBind>();
    wireguard_ = wg::Device::create(dispositivo_, transporte_, std::move(registro));
    // The gateway is heard again after a silence: the stack's connections
    // resend at once instead of waiting out timers that grew while it was gone.
    wireguard_->on_path_restored([pilha = pilha_.get()] { pilha->notify_path_restored(); });
    return {};
}

std::expected<void, Falha> TunelWireGuard::configurarWireGuard(
    const ConfiguracaoVerificada& verificada) {
    const configuracao::peer& peer = verificada.registro.Peer;
    auto texto = comporConfiguracaoMotor({
        .chavePrivadaHex = verificada.chavePrivadaHex.ver(),
        .chavePublicaHex = verificada.chavePublicaHex,
        .endpoint = peer.Endpoint,
        .persistent_keepalive = peer.PersistentKeepalive,
        .allowed_ips = &peer.AllowedIPs,
    });
    if (!texto) return std::unexpected(texto.error());
    auto aplicado = wireguard_->ipc_set(*texto);
    sodium_memzero(texto->data(), texto->size());  // it carries the private key
    if (!aplicado) return std::unexpected(Falha{"configurar WireGuard", aplicado.error().text});
    endpointGateway_ = peer.Endpoint;
    chaveGatewayHex_ = verificada.chavePublicaHex;
    return {};
}

std::expected<void, Falha> TunelWireGuard::ativarWireGuard() {
    if (auto ativo = wireguard_->up(); !ativo) {
        return std::unexpected(Falha{"ativar WireGuard", ativo.error().text});
    }
    return {};
}

std::expected<Portas, Falha> TunelWireGuard::iniciarEncaminhadores(
    const std::vector<std::string>& encaminhar, std::stop_token contexto) {
    // A lending device leaves the packets a relay's reads and writes queue to
    // the relay's thread, which seals and sends them itself.
    EnvioDireto envio;
    if (dispositivo_->lends()) envio = {enlace_, [this] { wireguard_->send_waiting(); }};
    auto iniciados =
        Encaminhadores::iniciar(*pilha_, encaminhar, std::move(contexto), std::move(envio));
    if (!iniciados) return std::unexpected(iniciados.error());
    encaminhadores_ = std::move(*iniciados);
    return Portas(encaminhadores_->portas().begin(), encaminhadores_->portas().end());
}

std::expected<void, Falha> TunelWireGuard::iniciarEstado(std::stop_token contexto) {
    estado_.emplace(
        contexto,
        [this] {
            auto texto = wireguard_->ipc_get();
            return texto ? ultimoHandshake(*texto) : 0;
        },
        [](std::int64_t ultimo) {
            emitir(eventoEstado(ultimo));
            // Connections that ended since the last report (TIME-WAIT
            // included) have given their memory back to the allocator.
            devolverMemoriaLivre();
        });
    if (enderecoPorNome(endpointGateway_)) iniciarNovaResolucao(std::move(contexto));
    return {};
}

void TunelWireGuard::iniciarNovaResolucao(std::stop_token contexto) {
    novaResolucao_.emplace(
        std::move(contexto),
        [this] {
            auto texto = wireguard_->ipc_get();
            if (!texto) return NovaResolucao::Leitura{};
            return NovaResolucao::Leitura{ultimoHandshake(*texto), endpointDoEstado(*texto)};
        },
        [this] { return analisarEndpointUdp(endpointGateway_); },
        [this](const EnderecoUdp& destino) {
            // Refused only once the device is closing: nothing left to move.
            (void)wireguard_->move_peer(chaveGatewayHex_, std::make_shared<UdpEndpoint>(destino));
        });
}

void TunelWireGuard::fecharWireGuard() {
    wireguard_->close();
}

}  // namespace quro
