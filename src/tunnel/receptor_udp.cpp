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
        std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
        std::span<std::shared_ptr<wg::Endpoint>> endpoints,
        const wg::BeforeWaiting& antesDeEsperar) {
        std::lock_guard trava(umLeitor);
        const std::size_t espaco = std::min(buffers.size(), endpoints.size());
        auto recebidos =
            socket->receber(buffers.first(espaco), tamanhos, remetentes, antesDeEsperar);
        if (!recebidos) return recebidos;
        for (std::size_t i = 0; i < *recebidos; ++i) {
            const EnderecoUdp remetente = remetentes[i].semMapeamento();
            if (!ultimo || ultimo->destino() != remetente)
                ultimo = std::make_shared<UdpEndpoint>(remetente);
            endpoints[i] = ultimo;
        }
        return recebidos;
    }
};

}  // namespace

wg::ReceiveFunc criarReceptorUdp(std::shared_ptr<SocketDatagrama> socket) {
    auto estado = std::make_shared<EstadoReceptor>(std::move(socket));
    return [estado](std::span<const std::span<std::byte>> buffers, std::span<std::size_t> tamanhos,
                    std::span<std::shared_ptr<wg::Endpoint>> endpoints,
                    const wg::BeforeWaiting& antesDeEsperar) {
        return estado->receber(buffers, tamanhos, endpoints, antesDeEsperar);
    };
}

}  // namespace quro
