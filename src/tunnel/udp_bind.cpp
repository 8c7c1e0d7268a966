#include "tunnel/udp_bind.hpp"

#include "tunnel/udp_endpoint.hpp"
#include "tunnel/udp_endpoint_text.hpp"
#include "tunnel/udp_receiver.hpp"

namespace quro {

UdpBind::~UdpBind() {
    (void)close();
}

std::expected<void, wg::Error> UdpBind::close() {
    std::lock_guard lock(mu);
    if (!conn) return {};
    auto result = conn->close();
    conn.reset();
    return result;
}

std::expected<wg::OpenResult, wg::Error> UdpBind::open(std::uint16_t port) {
    std::lock_guard lock(mu);
    if (conn) return std::unexpected(wg::Error::other("bind is already open"));
    auto socket = DatagramSocket::open_ipv4(port);
    if (!socket) return std::unexpected(socket.error());
    conn = *socket;
    wg::OpenResult result;
    result.port = conn->local_port();
    result.receivers.push_back(make_udp_receiver(conn));
    return result;
}

std::expected<std::shared_ptr<wg::Endpoint>, wg::Error> UdpBind::parse_endpoint(
    std::string_view text) {
    auto address = parse_udp_endpoint(text);
    if (!address) return std::unexpected(address.error());
    return std::make_shared<UdpEndpoint>(std::move(*address));
}

std::expected<void, wg::Error> UdpBind::send(std::span<const std::span<const std::byte>> datagrams,
                                             const wg::Endpoint& to) {
    std::shared_ptr<DatagramSocket> socket;
    {
        std::lock_guard lock(mu);
        socket = conn;
    }
    if (!socket) return std::unexpected(wg::Error::closed("use of closed network connection"));
    const auto* endpoint = dynamic_cast<const UdpEndpoint*>(&to);
    if (endpoint == nullptr) {
        return std::unexpected(
            wg::Error::other("endpoint type does not correspond with bind type"));
    }
    return socket->send(datagrams, endpoint->dst());
}

}  // namespace quro
