#include "tunnel/receptor_udp.hpp"

#include <array>
#include <mutex>

#include "tunnel/udp_endpoint.hpp"

namespace quro {

namespace {

struct EstadoReceptor {
    explicit EstadoReceptor(std::shared_ptr<SocketDatagrama> s) : socket(std::move(s)) {}

    std::shared_ptr<SocketDatagrama> socket;
    std::mutex one_reader;
    std::array<EnderecoUdp, SocketDatagrama::kLote> senders{};
    std::shared_ptr<UdpEndpoint> last;

    std::expected<std::size_t, wg::Error> receive(
        std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
        std::span<std::shared_ptr<wg::Endpoint>> endpoints,
        const wg::BeforeWaiting& before_waiting) {
        std::lock_guard lock(one_reader);
        const std::size_t room = std::min(bufs.size(), endpoints.size());
        auto got = socket->receber(bufs.first(room), sizes, senders, before_waiting);
        if (!got) return got;
        for (std::size_t i = 0; i < *got; ++i) {
            const EnderecoUdp sender = senders[i].semMapeamento();
            if (!last || last->destino() != sender) last = std::make_shared<UdpEndpoint>(sender);
            endpoints[i] = last;
        }
        return got;
    }
};

}  // namespace

wg::ReceiveFunc criarReceptorUdp(std::shared_ptr<SocketDatagrama> socket) {
    auto state = std::make_shared<EstadoReceptor>(std::move(socket));
    return [state](std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                   std::span<std::shared_ptr<wg::Endpoint>> endpoints,
                   const wg::BeforeWaiting& before_waiting) {
        return state->receive(bufs, sizes, endpoints, before_waiting);
    };
}

}  // namespace quro
