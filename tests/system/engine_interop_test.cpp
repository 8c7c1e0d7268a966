// The engine, over the program's UDP transport and in-memory packet device and
// stack, against wireguard-go as the gateway in a namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"
#include "testkit/checksum.hpp"
#include "testkit/gateway.hpp"
#include "testkit/net_namespace.hpp"
#include "tunnel/tun_memoria.hpp"
#include "tunnel/udp_bind.hpp"
#include "tunnel/ultimo_handshake.hpp"
#include "wg/device.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::Gateway;
using testkit::NetNamespace;
using testkit::wait_until;

std::optional<tcpip::Ipv4Address> ipv4(const std::string& text) {
    in_addr raw{};
    if (::inet_pton(AF_INET, text.c_str(), &raw) != 1) return std::nullopt;
    tcpip::Ipv4Address out;
    std::memcpy(out.bytes.data(), &raw, 4);
    return out;
}

/// Our side of the tunnel as the program assembles it: stack, link queue,
/// in-memory packet device, UDP transport, engine. Log lines are kept for
/// failure messages.
class Client {
  public:
    Client(const std::string& tunnel_ip, const std::string& private_key_b64,
           const std::string& peer_public_b64, const std::string& endpoint,
           const std::string& allowed) {
        link_ = tcpip::LinkQueue::create(512, 1420,
                                         {.head = wg::kTunHeadroom, .tail = wg::kTunTailroom});
        stack_ = tcpip::Stack::create();
        const auto address = ipv4(tunnel_ip);
        ok_ = address && stack_->create_nic(1, link_).has_value() &&
              stack_->add_address(1, *address).has_value();
        stack_->set_default_route(1);
        tun_ = std::make_shared<quro::TunMemoria>(link_, context_);
        bind_ = std::make_shared<quro::UdpBind>();
        device_ = wg::Device::create(
            tun_, bind_,
            wg::Logger(wg::LogLevel::verbose, "[túnel] ", [this](std::string_view line) {
                std::lock_guard lock(log_mu_);
                log_ += line;
            }));
        const std::string config =
            "private_key=" + testkit::key_hex(private_key_b64) +
            "\npublic_key=" + testkit::key_hex(peer_public_b64) + "\nendpoint=" + endpoint +
            "\npersistent_keepalive_interval=25\nallowed_ip=" + allowed + "\n";
        auto applied = device_->ipc_set(config);
        if (!applied) {
            ok_ = false;
            why_ = applied.error().text;
            return;
        }
        auto up = device_->up();
        if (!up) {
            ok_ = false;
            why_ = up.error().text;
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (device_) device_->close();
        context_.request_stop();
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    tcpip::Stack& stack() { return *stack_; }

    std::string status() {
        auto text = device_->ipc_get();
        return text ? std::string(*text) : std::string();
    }
    std::int64_t last_handshake() { return quro::ultimoHandshake(status()); }
    std::uint16_t listen_port() {
        const std::string text = status();
        const auto at = text.find("listen_port=");
        if (at == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::stoul(text.substr(at + 12)));
    }
    std::string log() {
        std::lock_guard lock(log_mu_);
        return log_;
    }

  private:
    std::stop_source context_;
    std::shared_ptr<tcpip::LinkQueue> link_;
    std::unique_ptr<tcpip::Stack> stack_;
    std::shared_ptr<quro::TunMemoria> tun_;
    std::shared_ptr<quro::UdpBind> bind_;
    std::unique_ptr<wg::Device> device_;
    std::mutex log_mu_;
    std::string log_;
    bool ok_ = false;
    std::string why_;
};

std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xff);
    return out;
}

/// Sends `data` to the echo service through the tunnel and reads it back.
std::vector<std::byte> echo_through(Client& client, const std::string& address, std::uint16_t port,
                                    const std::vector<std::byte>& data,
                                    std::chrono::seconds dial_limit) {
    auto connection = client.stack().dial(tcpip::FullAddress{1, *ipv4(address), port},
                                          std::chrono::steady_clock::now() + dial_limit);
    if (!connection) {
        ADD_FAILURE() << "dial failed: " << connection.error().message();
        return {};
    }
    std::vector<std::byte> back;
    std::jthread writer([&] {
        if (!(*connection)->write_all(data)) return;
        (void)(*connection)->shutdown_write();
    });
    std::vector<std::byte> buffer(16 * 1024);
    while (back.size() < data.size()) {
        auto n = (*connection)->read(buffer);
        if (!n || *n == 0) break;
        back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    writer.join();
    (*connection)->close();
    return back;
}

/// From inside `ns`: ICMP echo requests to `target`, one a second, until one
/// is answered or `attempts` run out.
bool ping_from(const NetNamespace& ns, const std::string& target, int attempts) {
    return ns.run_inside([&] {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
        const std::uint16_t id = static_cast<std::uint16_t>(::getpid() & 0xffff);
        bool answered = false;
        for (int seq = 1; seq <= attempts && !answered; ++seq) {
            std::uint8_t request[16] = {8,
                                        0,
                                        0,
                                        0,
                                        static_cast<std::uint8_t>(id >> 8),
                                        static_cast<std::uint8_t>(id),
                                        0,
                                        static_cast<std::uint8_t>(seq),
                                        'q',
                                        'u',
                                        'r',
                                        'o',
                                        't',
                                        'e',
                                        's',
                                        't'};
            const auto sum = ::testkit::internet_checksum(std::as_bytes(std::span(request)));
            request[2] = static_cast<std::uint8_t>(sum >> 8);
            request[3] = static_cast<std::uint8_t>(sum);
            ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            const auto until = std::chrono::steady_clock::now() + 1s;
            while (!answered && std::chrono::steady_clock::now() < until) {
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 200) <= 0) continue;
                std::uint8_t reply[1500];
                const auto n = ::recv(fd, reply, sizeof reply, 0);
                if (n < 28) continue;
                const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
                if (static_cast<std::size_t>(n) < header + 8) continue;
                const std::uint8_t* icmp = reply + header;
                answered = std::memcmp(reply + 12, &to.sin_addr, 4) == 0 && icmp[0] == 0 &&
                           icmp[4] == static_cast<std::uint8_t>(id >> 8) &&
                           icmp[5] == static_cast<std::uint8_t>(id);
            }
        }
        ::close(fd);
        return answered;
    });
}

class EngineInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        gateway_ = Gateway::start(&why);
        ASSERT_NE(gateway_, nullptr) << "no gateway: " << why;
        // Our side runs in the client's namespace: its socket and threads are born there.
        auto inside = gateway_->client_ns().enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        in_client_ns_ = std::move(*inside);
    }

    std::unique_ptr<Client> connect() {
        auto client = std::make_unique<Client>(
            gateway_->client_tunnel_ip(), gateway_->client_keys().private_key,
            gateway_->public_key(), gateway_->endpoint(), gateway_->tunnel_ip() + "/24");
        EXPECT_TRUE(client->ok()) << client->why();
        return client;
    }

    std::string logs(Client& client) {
        return "our log:\n" + client.log() + "\ngateway log:\n" + gateway_->log();
    }

    std::unique_ptr<Gateway> gateway_;
    std::unique_ptr<NetNamespace::Entered> in_client_ns_;
};

TEST_F(EngineInterop, HandshakeCompletesAndTheStatusShowsIt) {
    auto client = connect();
    ASSERT_TRUE(wait_until([&] { return client->last_handshake() > 0; }, 60s)) << logs(*client);
    EXPECT_GT(gateway_->latest_handshake(), 0);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(client->last_handshake(), now);
    EXPECT_GT(client->last_handshake(), now - 300);
}

TEST_F(EngineInterop, PacketsCrossBothWays) {
    auto client = connect();
    auto* echo = gateway_->add_service(testkit::TcpService::Mode::echo);
    ASSERT_NE(echo, nullptr);

    // Stack to gateway and back: a TCP stream through the tunnel, large enough
    // to fill many batches.
    const auto data = pattern(2 * 1024 * 1024);
    const auto back = echo_through(*client, gateway_->tunnel_ip(), echo->port(), data, 60s);
    EXPECT_EQ(back.size(), data.size()) << logs(*client);
    EXPECT_TRUE(back == data);

    // Gateway to stack: an ICMP echo from the gateway's namespace, answered by our stack.
    EXPECT_TRUE(ping_from(gateway_->ns(), gateway_->client_tunnel_ip(), 20)) << logs(*client);
}

TEST_F(EngineInterop, HandshakeTheGatewayStartsIsAnswered) {
    auto client = connect();
    ASSERT_TRUE(wait_until([&] { return client->last_handshake() > 0; }, 60s)) << logs(*client);
    const std::uint16_t our_port = client->listen_port();
    ASSERT_NE(our_port, 0);

    // A fresh gateway has no session; told where we are, it sends first.
    ASSERT_TRUE(gateway_->restart());
    ASSERT_EQ(gateway_->latest_handshake(), 0);
    ASSERT_TRUE(
        gateway_->set_client_endpoint(gateway_->client_link_ip() + ":" + std::to_string(our_port)));
    EXPECT_TRUE(ping_from(gateway_->ns(), gateway_->client_tunnel_ip(), 30)) << logs(*client);
    EXPECT_GT(gateway_->latest_handshake(), 0);
    EXPECT_NE(gateway_->log().find("Received handshake response"), std::string::npos)
        << logs(*client);
}

TEST_F(EngineInterop, RestartedGatewayIsRejoined) {
    auto client = connect();
    auto* echo = gateway_->add_service(testkit::TcpService::Mode::echo);
    ASSERT_NE(echo, nullptr);
    const auto data = pattern(64 * 1024);
    ASSERT_EQ(echo_through(*client, gateway_->tunnel_ip(), echo->port(), data, 60s), data)
        << logs(*client);

    // The gateway loses every session; our traffic goes unanswered until the
    // engine notices and starts a new handshake on its own.
    ASSERT_TRUE(gateway_->restart());
    ASSERT_EQ(gateway_->latest_handshake(), 0);
    echo = gateway_->add_service(testkit::TcpService::Mode::echo);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo_through(*client, gateway_->tunnel_ip(), echo->port(), data, 120s), data)
        << logs(*client);
    EXPECT_GT(gateway_->latest_handshake(), 0);
}

/// Counts handshake initiations (type 1, 148 bytes) arriving at a UDP socket
/// in a namespace where no WireGuard answers, joined by a veth pair to a
/// namespace made for the client.
class SilentPeer {
  public:
    static std::unique_ptr<SilentPeer> start() {
        auto peer = std::make_unique<SilentPeer>();
        auto ns = NetNamespace::create("qsil");
        auto client_ns = NetNamespace::create("qcl");
        if (!ns || !client_ns) return nullptr;
        peer->ns_ = std::move(*ns);
        peer->client_ns_ = std::move(*client_ns);
        auto link = testkit::VethLink::create(*peer->client_ns_, *peer->ns_);
        if (!link) return nullptr;
        peer->link_ = std::move(*link);
        peer->fd_ = peer->ns_->run_inside([] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(Gateway::kListenPort);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return -1;
            return s;
        });
        if (peer->fd_ < 0) return nullptr;
        peer->counter_ = std::jthread([p = peer.get()](std::stop_token stop) { p->count(stop); });
        return peer;
    }

    SilentPeer() = default;
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    ~SilentPeer() {
        counter_ = {};
        if (fd_ >= 0) ::close(fd_);
    }

    const NetNamespace& client_ns() const { return *client_ns_; }
    std::string endpoint() const {
        return link_->second_ip() + ":" + std::to_string(Gateway::kListenPort);
    }
    int initiations() const { return initiations_.load(); }
    int others() const { return others_.load(); }

  private:
    void count(const std::stop_token& stop) {
        std::uint8_t datagram[2048];
        while (!stop.stop_requested()) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            const auto n = ::recv(fd_, datagram, sizeof datagram, 0);
            if (n == 148 && datagram[0] == 1 && datagram[1] == 0 && datagram[2] == 0 &&
                datagram[3] == 0) {
                ++initiations_;
            } else if (n >= 0) {
                ++others_;
            }
        }
    }

    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<NetNamespace> client_ns_;
    std::optional<testkit::VethLink> link_;
    int fd_ = -1;
    std::atomic<int> initiations_{0};
    std::atomic<int> others_{0};
    std::jthread counter_;
};

TEST(EngineInteropSilentGateway, InitiationsRepeatAndTheHandshakeTimeStaysZero) {
    auto silent = SilentPeer::start();
    ASSERT_NE(silent, nullptr) << "the silent peer's namespace could not be made";
    auto inside = silent->client_ns().enter();
    ASSERT_TRUE(inside.has_value()) << inside.error();
    auto keys = testkit::generate_keypair();
    auto gateway_keys = testkit::generate_keypair();
    ASSERT_TRUE(keys && gateway_keys);
    const std::string block = testkit::tunnel_block(testkit::next_unique());
    Client client(block + "2", keys->private_key, gateway_keys->public_key, silent->endpoint(),
                  block + "0/24");
    ASSERT_TRUE(client.ok()) << client.why();

    // The first initiation goes at once; the engine retries every few seconds.
    EXPECT_TRUE(wait_until([&] { return silent->initiations() >= 3; }, 90s)) << client.log();
    EXPECT_EQ(silent->others(), 0);
    EXPECT_EQ(client.last_handshake(), 0);
}

}  // namespace
