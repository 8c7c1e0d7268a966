// The engine's inbound datagrams, through its synchronous receive entry into
// a device that has a key, a peer and a session. Each input is a sequence of
// datagrams: raw bytes, or a packet the harness seals as a transport message
// of the session (so decryption succeeds and the packet checks are reached).
// Handshake messages are handled on this thread before the call returns.
//
// With QURO_FUZZ_SEMENTES=<dir> in the environment the target writes seed
// inputs to <dir> (a handshake initiation made with the engine's own
// handshake code, a sealed IPv4 packet, and each message kind at its size)
// and exits.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "cookie.hpp"
#include "device.hpp"
#include "keypair.hpp"
#include "memory_net.hpp"
#include "messages.hpp"
#include "noise.hpp"
#include "uapi_text.hpp"

namespace {

using namespace wg;

constexpr std::uint16_t kGatewayPort = 51820;

PrivateKey key_from(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    bytes[0] &= 248;
    bytes[31] = static_cast<std::uint8_t>((bytes[31] & 127) | 64);
    return PrivateKey(std::span<const std::uint8_t, 32>(bytes));
}

/// The device under test, the gateway's side of its session, and the path
/// the gateway's datagrams come from.
struct Rig {
    std::shared_ptr<testing::MemoryNetwork> network = std::make_shared<testing::MemoryNetwork>();
    StaticIdentity device_identity = *StaticIdentity::from_private(key_from(1));
    StaticIdentity gateway_identity = *StaticIdentity::from_private(key_from(101));
    std::shared_ptr<testing::MemoryTun> tun = std::make_shared<testing::MemoryTun>();
    std::unique_ptr<Device> device;
    DeviceImpl* impl = nullptr;
    std::shared_ptr<Endpoint> gateway = std::make_shared<testing::MemoryEndpoint>(kGatewayPort);
    std::shared_ptr<testing::MemoryNetwork::Socket> gateway_socket;
    std::shared_ptr<Keypair> session;
    std::uint64_t next_counter = 0;
    std::vector<std::uint8_t> initiation;

    Rig() {
        std::uint16_t port = kGatewayPort;
        gateway_socket = network->open(port);
        device = Device::create(tun, std::make_shared<testing::MemoryBind>(network),
                                Logger(LogLevel::silent, "", [](std::string_view) {}));
        impl = dynamic_cast<DeviceImpl*>(device.get());
        (void)device->ipc_set("private_key=" + to_hex(device_identity.private_key.view()) +
                              "\npublic_key=" + to_hex(gateway_identity.public_key) +
                              "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n");
        (void)device->up();
        impl->stop_handshake_thread();
        open_session();
    }

    /// The gateway initiates; the device answers through the memory network.
    void open_session() {
        Handshake handshake(gateway_identity, device_identity.public_key);
        CookieGenerator macs(device_identity.public_key);
        initiation.assign(InitiationLayout::size, 0);
        if (!handshake.create_initiation(7, std::span<std::uint8_t, InitiationLayout::size>(
                                                initiation.data(), InitiationLayout::size)))
            return;
        macs.add_macs(initiation, Clock::now());
        const std::array<std::span<const std::uint8_t>, 1> first{initiation};
        impl->receive_now(first, gateway);
        std::lock_guard guard(gateway_socket->mu);
        for (const auto& datagram : gateway_socket->queue) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.bytes.data());
            std::span<const std::uint8_t> response(bytes, datagram.bytes.size());
            if (response.size() != ResponseLayout::size || !handshake.consume_response(response))
                continue;
            if (auto keys = handshake.derive_keypair(Clock::now())) session = *keys;
        }
        gateway_socket->queue.clear();
    }

    void receive(const std::vector<std::vector<std::uint8_t>>& datagrams) {
        std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
        impl->receive_now(views, gateway);
        (void)tun->take_written();  // what reached the packet device is dropped
        std::lock_guard guard(gateway_socket->mu);
        gateway_socket->queue.clear();
    }

    /// `plain` as the session's next transport message.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
        std::vector<std::uint8_t> message(TransportLayout::header_size + plain.size() + 16);
        message[0] = static_cast<std::uint8_t>(MessageType::transport);
        store_le32(message, TransportLayout::receiver, session->remote_index);
        const std::uint64_t counter = next_counter++;
        store_le64(message, TransportLayout::counter, counter);
        std::ranges::copy(plain, message.begin() + TransportLayout::payload);
        (void)session->send.seal(counter, std::span(message).subspan(TransportLayout::payload),
                                 plain.size());
        return message;
    }
};

Rig& rig() {
    static Rig shared;
    return shared;
}

void write_seed(const std::filesystem::path& dir, const std::string& name,
                const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

/// One record of an input: kind (even: raw, odd: sealed), a 16-bit length, the bytes.
std::vector<std::uint8_t> record(std::uint8_t kind, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out{kind, static_cast<std::uint8_t>(bytes.size() >> 8),
                                  static_cast<std::uint8_t>(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

void write_seeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    write_seed(dir, "initiation", record(0, rig().initiation));
    std::vector<std::uint8_t> ipv4(28, 0);
    ipv4[0] = 0x45;
    ipv4[3] = 28;
    ipv4[9] = 17;
    ipv4[12] = 10;
    ipv4[15] = 1;
    ipv4[16] = 10;
    ipv4[19] = 2;
    write_seed(dir, "sealed_ipv4", record(1, ipv4));
    write_seed(dir, "sealed_keepalive", record(1, {}));
    std::vector<std::uint8_t> ipv6(48, 0);
    ipv6[0] = 0x60;
    ipv6[5] = 8;
    ipv6[8] = 0xfd;
    write_seed(dir, "sealed_ipv6", record(1, ipv6));
    for (auto [type, size] : {std::pair{1, InitiationLayout::size},
                              {2, ResponseLayout::size},
                              {3, CookieReplyLayout::size},
                              {4, TransportLayout::min_size}}) {
        std::vector<std::uint8_t> message(size, 0);
        message[0] = static_cast<std::uint8_t>(type);
        write_seed(dir, "type" + std::to_string(type), record(0, message));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!rig().session) {
        // Without a session the sealed records could not reach the data path.
        std::fprintf(stderr, "engine_datagrams_fuzz: the handshake with the device failed\n");
        std::abort();
    }
    if (const char* dir = std::getenv("QURO_FUZZ_SEMENTES")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    std::span<const std::uint8_t> input(data, size);
    std::vector<std::vector<std::uint8_t>> datagrams;
    while (input.size() >= 3 && datagrams.size() < 64) {
        const bool sealed = (input[0] & 1) != 0;
        const std::size_t length =
            std::min<std::size_t>((input[1] << 8) | input[2], input.size() - 3);
        std::vector<std::uint8_t> bytes(input.begin() + 3,
                                        input.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(3 + length);
        datagrams.push_back(sealed && r.session ? r.seal(bytes) : std::move(bytes));
    }
    r.receive(datagrams);
    return 0;
}
