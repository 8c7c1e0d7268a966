#include "tunnel/udp_receiver.hpp"

#include <array>
#include <mutex>

#include "tunnel/udp_endpoint.hpp"

namespace quro {

namespace {

struct ReceiverState {
    explicit ReceiverState(std::shared_ptr<DatagramSocket> s) : socket(std::move(s)) {}

    std::shared_ptr<DatagramSocket> socket;
    std::mutex one_reader;
    std::array<UdpAddress, DatagramSocket::kBatch> senders{};
    std::shared_ptr<UdpEndpoint> last;

    std::expected<std::size_t, wg::Error> receive(
        std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
        std::span<std::shared_ptr<wg::Endpoint>> endpoints,
        const wg::BeforeWaiting& before_waiting) {
        std::lock_guard lock(one_reader);
        const std::size_t room = std::min(bufs.size(), endpoints.size());
        auto got = socket->receive(bufs.first(room), sizes, senders, before_waiting);
        if (!got) return got;
        for (std::size_t i = 0; i < *got; ++i) {
            const UdpAddress sender = senders[i].unmapped();
            if (!last || last->dst() != sender) last = std::make_shared<UdpEndpoint>(sender);
            endpoints[i] = last;
        }
        return got;
    }
};

}  // namespace

wg::ReceiveFunc make_udp_receiver(std::shared_ptr<DatagramSocket> socket) {
    auto state = std::make_shared<ReceiverState>(std::move(socket));
    return [state](std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                   std::span<std::shared_ptr<wg::Endpoint>> endpoints,
                   const wg::BeforeWaiting& before_waiting) {
        return state->receive(bufs, sizes, endpoints, before_waiting);
    };
}

}  // namespace quro
