#include "tunnel/receptor_udp.hpp"

#include <array>
#include <mutex>

#include "tunnel/udp_endpoint.hpp"

namespace quro {

namespace {

struct EstadoReceptor {
    explicit EstadoReceptor(std::shared_ptr<SocketDatagrama> s) : socket(std::move(s)) {}

    std::shared_ptr<SocketDatagrama> socket;
    std::mutex umLeitor;
    std::array<EnderecoUdp, SocketDatagrama::kLote> remetentes{};
    std::shared_ptr<UdpEndpoint> ultimo;

    std::expected<std::size_t, wg::Error> receber(
        std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
        std::span<std::shared_ptr<wg::Endpoint>> endpoints,
        const wg::BeforeWaiting& before_waiting) {
        std::lock_guard lock(umLeitor);
        const std::size_t room = std::min(bufs.size(), endpoints.size());
        auto got = socket->receber(bufs.first(room), sizes, remetentes, before_waiting);
        if (!got) return got;
        for (std::size_t i = 0; i < *got; ++i) {
            const EnderecoUdp sender = remetentes[i].semMapeamento();
            if (!ultimo || ultimo->destino() != sender)
                ultimo = std::make_shared<UdpEndpoint>(sender);
            endpoints[i] = ultimo;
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
        return state->receber(bufs, sizes, endpoints, before_waiting);
    };
}

}  // namespace quro
