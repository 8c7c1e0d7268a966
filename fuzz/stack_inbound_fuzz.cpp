// The stack's inbound packets: each input is a sequence of packets and
// application calls played against a fresh stack with one connection already
// open, so the TCP state machine is reached. Packets are either raw bytes or
// segments built from the input with the connection's addresses, ports and
// checksums, their numbers taken relative to the connection's.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "single_stack.hpp"

namespace {

using namespace tcpip;
using namespace tcpip::testing;

constexpr std::uint16_t kPeerPort = 80;
constexpr std::uint32_t kPeerIsn = 0x10000000;
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

struct Open {
    std::uint16_t local_port = 0;
    std::uint32_t iss = 0;
    std::shared_ptr<TcpConnection> connection;
};

/// Dials the peer and answers the SYN by hand.
Open open_connection(SingleStack& host) {
    Open open;
    std::shared_ptr<TcpConnection> dialed;
    host.stack().async_dial(FullAddress{1, kPeer, kPeerPort},
                            std::chrono::steady_clock::now() + std::chrono::seconds(30), {},
                            [&dialed](auto result) {
                                if (result) dialed = *result;
                            });
    for (const Bytes& packet : host.sent()) {
        const auto tcp = std::span<const std::byte>(packet).subspan(header_length_of(packet));
        if (tcp.size() < 20 || (get8(tcp, 13) & kSyn) == 0) continue;
        open.local_port = get16(tcp, 0);
        open.iss = get32(tcp, 4);
    }
    if (open.local_port == 0) return open;
    TcpFields syn_ack = segment(kPeerIsn, kSyn | kAck, open.iss + 1);
    syn_ack.source_port = kPeerPort;
    syn_ack.destination_port = open.local_port;
    syn_ack.options = Bytes{std::byte{2}, std::byte{4}, std::byte{0x05}, std::byte{0x78}};
    host.inject(tcp_packet(kPeer, kTunnel, syn_ack));
    open.connection = dialed;
    return open;
}

/// Takes whatever the stack has queued, into buffers kept across inputs.
void drain(SingleStack& host) {
    static std::vector<Bytes> storage(32, Bytes(2048));
    static std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
    static std::vector<std::size_t> sizes(storage.size());
    std::stop_source stopped;
    stopped.request_stop();
    while (host.link().read_outbound(buffers, sizes, stopped.get_token()) == buffers.size()) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    SingleStack host;
    Open open = open_connection(host);
    if (!open.connection) return 0;
    std::uint32_t peer_next = kPeerIsn + 1;
    std::vector<std::byte> buffer(4096);

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: {
                const auto raw = input.ConsumeBytes<std::byte>(
                    input.ConsumeIntegralInRange<std::size_t>(0, 1600));
                host.inject(raw);
                break;
            }
            case 1:
            case 2:
            case 3: {
                TcpFields f;
                f.source_port = kPeerPort;
                f.destination_port = open.local_port;
                const bool in_order = input.ConsumeBool();
                f.seq = in_order ? peer_next : peer_next + input.ConsumeIntegral<std::int16_t>();
                f.ack = open.iss + 1 + input.ConsumeIntegral<std::uint16_t>();
                f.flags = input.ConsumeIntegral<std::uint8_t>();
                f.window = input.ConsumeIntegral<std::uint16_t>();
                f.options = input.ConsumeBytes<std::byte>(
                    4 * input.ConsumeIntegralInRange<std::size_t>(0, 10));
                f.options.resize((f.options.size() / 4) * 4);
                f.payload =
                    Bytes(input.ConsumeIntegralInRange<std::size_t>(0, 1400), std::byte{0x5a});
                if (in_order) peer_next += static_cast<std::uint32_t>(f.payload.size());
                host.inject(tcp_packet(kPeer, kTunnel, f));
                break;
            }
            case 4:
                if (open.connection) {
                    const std::vector<std::byte> bytes(
                        input.ConsumeIntegralInRange<std::size_t>(0, 6000), std::byte{0x33});
                    (void)open.connection->write_some(bytes);
                }
                break;
            case 5:
                if (open.connection) (void)open.connection->read_some(buffer);
                break;
            case 6:
                if (open.connection) (void)open.connection->shutdown_write();
                break;
            case 7:
                open.connection.reset();
                break;
        }
        drain(host);
    }
    return 0;
}
