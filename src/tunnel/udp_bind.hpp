#pragma once

#include <memory>
#include <mutex>

#include "tunnel/socket_datagrama.hpp"
#include "wg/bind.hpp"

namespace quro {

/// The engine's datagram transport: one IPv4 UDP socket on all local
/// addresses, opened when the engine comes up and closed when it goes down.
/// Errors go back to the engine unchanged; the transport logs nothing.
class UdpBind final : public wg::Bind {
  public:
    UdpBind() = default;
    ~UdpBind() override;

    /// Closes the socket, if any; a transport never opened closes without error.
    std::expected<void, wg::Error> close() override;
    /// Opens the socket on 0.0.0.0:`porta` and returns exactly one receive
    /// function bound to it, with the port the socket actually got.
    std::expected<wg::OpenResult, wg::Error> open(std::uint16_t porta) override;
    std::expected<std::shared_ptr<wg::Endpoint>, wg::Error> parse_endpoint(
        std::string_view texto) override;
    /// The socket is read under `trava_`; the send itself runs without the lock.
    std::expected<void, wg::Error> send(std::span<const std::span<const std::byte>> datagramas,
                                        const wg::Endpoint& destino) override;
    std::expected<void, wg::Error> set_mark(std::uint32_t) override { return {}; }
    std::size_t batch_size() const override { return SocketDatagrama::kLote; }

  private:
    std::mutex trava_;
    std::shared_ptr<SocketDatagrama> socket_;
};

}  // namespace quro
