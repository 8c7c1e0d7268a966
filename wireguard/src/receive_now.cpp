// The receive path without the device's threads: a batch of datagrams goes
// through the same code the receive threads run, and the handshake messages
// it queued are handled on the caller's thread, so a fuzzing harness or a
// test sees every effect of the batch when the call returns.
#include <algorithm>

#include "device.hpp"

namespace wg {

void DeviceImpl::stop_handshake_thread() {
    handshake_thread_.request_stop();
    if (handshake_thread_.joinable()) handshake_thread_.join();
}

void DeviceImpl::receive_now(std::span<const std::span<const std::uint8_t>> datagrams,
                             std::shared_ptr<Endpoint> from) {
    if (datagrams.empty()) return;
    PacketBatch batch(datagrams.size(), kPacketBufferSize, kPacketBufferSize);
    Receiver::Scratch scratch(datagrams.size(), tun_->open_writer());
    std::size_t count = 0;
    for (std::span<const std::uint8_t> datagram : datagrams) {
        if (datagram.size() > kPacketBufferSize) continue;  // larger than any receive buffer
        std::ranges::copy(datagram, batch.buffer(count).begin());
        batch.sizes[count] = datagram.size();
        batch.endpoints[count] = from;
        ++count;
    }
    receiver_.receive_batch(batch, count, scratch);

    handshakes_.handle_queued();
}

}  // namespace wg
