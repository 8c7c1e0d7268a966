#include "tunnel/udp_bind.hpp"

#include "tunnel/receptor_udp.hpp"
#include "tunnel/texto_endpoint.hpp"
#include "tunnel/udp_endpoint.hpp"

namespace quro {

UdpBind::~UdpBind() {
    (void)close();
}

std::expected<void, wg::Error> UdpBind::close() {
    std::lock_guard lock(trava_);
    if (!socket_) return {};
    auto result = socket_->fechar();
    socket_.reset();
    return result;
}

std::expected<wg::OpenResult, wg::Error> UdpBind::open(std::uint16_t port) {
    std::lock_guard lock(trava_);
    if (socket_) return std::unexpected(wg::Error::other("bind is already open"));
    auto socket = SocketDatagrama::abrirIpv4(port);
    if (!socket) return std::unexpected(socket.error());
    socket_ = *socket;
    wg::OpenResult result;
    result.port = socket_->portaLocal();
    result.receivers.push_back(criarReceptorUdp(socket_));
    return result;
}

std::expected<std::shared_ptr<wg::Endpoint>, wg::Error> UdpBind::parse_endpoint(
    std::string_view text) {
    auto address = analisarEndpointUdp(text);
    if (!address) return std::unexpected(address.error());
    return std::make_shared<UdpEndpoint>(std::move(*address));
}

std::expected<void, wg::Error> UdpBind::send(std::span<const std::span<const std::byte>> datagrams,
                                             const wg::Endpoint& to) {
    std::shared_ptr<SocketDatagrama> socket;
    {
        std::lock_guard lock(trava_);
        socket = socket_;
    }
    if (!socket) return std::unexpected(wg::Error::closed("use of closed network connection"));
    const auto* endpoint = dynamic_cast<const UdpEndpoint*>(&to);
    if (endpoint == nullptr) {
        return std::unexpected(
            wg::Error::other("endpoint type does not correspond with bind type"));
    }
    return socket->enviar(datagrams, endpoint->destino());
}

}  // namespace quro
