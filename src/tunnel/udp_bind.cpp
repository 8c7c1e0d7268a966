#include "tunnel/udp_bind.hpp"

#include "tunnel/receptor_udp.hpp"
#include "tunnel/texto_endpoint.hpp"
#include "tunnel/udp_endpoint.hpp"

namespace quro {

UdpBind::~UdpBind() {
    (void)close();
}

std::expected<void, wg::Error> UdpBind::close() {
    std::lock_guard trava(trava_);
    if (!socket_) return {};
    auto resultado = socket_->fechar();
    socket_.reset();
    return resultado;
}

std::expected<wg::OpenResult, wg::Error> UdpBind::open(std::uint16_t porta) {
    std::lock_guard trava(trava_);
    if (socket_) return std::unexpected(wg::Error::other("bind is already open"));
    auto socket = SocketDatagrama::abrirIpv4(porta);
    if (!socket) return std::unexpected(socket.error());
    socket_ = *socket;
    wg::OpenResult resultado;
    resultado.port = socket_->portaLocal();
    resultado.receivers.push_back(criarReceptorUdp(socket_));
    return resultado;
}

std::expected<std::shared_ptr<wg::Endpoint>, wg::Error> UdpBind::parse_endpoint(
    std::string_view texto) {
    auto endereco = analisarEndpointUdp(texto);
    if (!endereco) return std::unexpected(endereco.error());
    return std::make_shared<UdpEndpoint>(std::move(*endereco));
}

std::expected<void, wg::Error> UdpBind::send(std::span<const std::span<const std::byte>> datagramas,
                                             const wg::Endpoint& destino) {
    std::shared_ptr<SocketDatagrama> socket;
    {
        std::lock_guard trava(trava_);
        socket = socket_;
    }
    if (!socket) return std::unexpected(wg::Error::closed("use of closed network connection"));
    const auto* endpoint = dynamic_cast<const UdpEndpoint*>(&destino);
    if (endpoint == nullptr) {
        return std::unexpected(
            wg::Error::other("endpoint type does not correspond with bind type"));
    }
    return socket->enviar(datagramas, endpoint->destino());
}

}  // namespace quro
