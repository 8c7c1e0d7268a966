#pragma once

#include <memory>

#include "tunnel/socket_datagrama.hpp"
#include "wg/bind.hpp"

namespace quro {

/// The receive function of one opened socket. It holds the socket itself, so
/// it keeps reading that socket and no later one, and answers the closed
/// error once that socket is closed. Senders are turned into UdpEndpoints
/// (IPv4-mapped senders as plain IPv4); consecutive datagrams from one sender
/// share one endpoint object.
wg::ReceiveFunc criarReceptorUdp(std::shared_ptr<SocketDatagrama> socket);

}  // namespace quro
