#pragma once
// The gateway: the one outside WireGuard program the tests run, in a
// namespace of its own, with TCP services on its tunnel-side address, joined
// by a veth pair to a second namespace made for its client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/thread_wait.hpp"

namespace quro::test {

using testkit::ChildProcess;
using testkit::NetNamespace;
using testkit::run_command;
using testkit::wait_until;

struct KeyPair {
    std::string private_key;  ///< standard base64
    std::string public_key;   ///< standard base64
};

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

/// A fresh key pair from `wg genkey` and `wg pubkey`.
inline std::optional<KeyPair> generate_keypair() {
    const auto secret = run_command({"wg", "genkey"});
    if (!secret.ok()) return std::nullopt;
    KeyPair pair{trimmed(secret.output), {}};
    const auto pub = run_command({"wg", "pubkey"}, pair.private_key + "\n");
    if (!pub.ok()) return std::nullopt;
    pair.public_key = trimmed(pub.output);
    return pair;
}

/// The 64 lower-case hexadecimal digits of a base64 key (empty if malformed).
inline std::string key_hex(std::string_view base64) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<unsigned char> bytes;
    unsigned bits = 0;
    int count = 0;
    for (char c : base64) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return {};
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    if (bytes.size() != 32) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (auto b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return hex;
}

/// A TCP server inside a namespace: echo, sink (counts what it reads) or
/// source (writes a byte pattern until the client goes, or `source_bytes`).
/// One thread accepts, one thread serves each connection; a connection served
/// to its end is closed and its thread joined at the next accept, so that
/// thousands of short connections a second leave neither threads nor
/// descriptors behind. What is left is shut down and joined on destruction.
class TcpService {
  public:
    enum class Mode { echo, sink, source };

    static std::unique_ptr<TcpService> start(const NetNamespace& ns, const std::string& address,
                                             std::uint16_t port, Mode mode,
                                             std::uint64_t source_bytes = 0) {
        const int fd = ns.run_inside([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return -1;
            const int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
                ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::listen(s, 1024) != 0) {
                ::close(s);
                return -1;
            }
            return s;
        });
        if (fd < 0) return nullptr;
        return std::make_unique<TcpService>(fd, mode, source_bytes);
    }

    TcpService(int listen_fd, Mode mode, std::uint64_t source_bytes)
        : listen_fd_(listen_fd),
          wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          mode_(mode),
          source_bytes_(source_bytes) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }

    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;
    ~TcpService() {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
        acceptor_ = {};
        std::list<Served> served;
        {
            std::lock_guard lock(mu_);
            for (auto& s : served_) ::shutdown(s.fd, SHUT_RDWR);
            served.swap(served_);
        }
        for (auto& s : served) {
            s.thread = {};
            ::close(s.fd);
        }
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

    std::uint16_t port() const { return port_; }
    std::uint64_t bytes_received() const { return received_.load(); }
    std::uint64_t connections_accepted() const { return accepted_.load(); }

  private:
    void accept_loop(const std::stop_token& stop) {
        while (!stop.stop_requested() && !stopping_) {
            pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::list<Served> ended;
            {
                std::lock_guard lock(mu_);
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                for (auto it = served_.begin(); it != served_.end();) {
                    const auto next = std::next(it);
                    if (it->done) ended.splice(ended.end(), served_, it);
                    it = next;
                }
                Served& s = served_.emplace_back(fd);
                s.thread = std::jthread([this, &s] {
                    serve(s.fd);
                    s.done = true;
                });
            }
            for (auto& s : ended) {
                s.thread = {};
                ::close(s.fd);
            }
        }
    }

    void serve(int fd) {
        std::vector<char> buffer(64 * 1024);
        switch (mode_) {
            case Mode::echo:
                for (;;) {
                    const auto n = ::read(fd, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    received_ += static_cast<std::uint64_t>(n);
                    if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) break;
                }
                break;
            case Mode::sink:
                for (;;) {
                    const auto n = ::read(fd, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    received_ += static_cast<std::uint64_t>(n);
                }
                break;
            case Mode::source: {
                for (std::size_t i = 0; i < buffer.size(); ++i)
                    buffer[i] = static_cast<char>(i & 0xff);
                std::uint64_t sent = 0;
                while (source_bytes_ == 0 || sent < source_bytes_) {
                    std::size_t chunk = buffer.size();
                    if (source_bytes_ != 0)
                        chunk = static_cast<std::size_t>(
                            std::min<std::uint64_t>(chunk, source_bytes_ - sent));
                    if (!write_all(fd, buffer.data(), chunk)) break;
                    sent += chunk;
                }
                break;
            }
        }
        ::shutdown(fd, SHUT_WR);
        // Whatever still comes is read and dropped until the client ends, so
        // that closing the socket sends no reset.
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }

    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int listen_fd_;
    int wake_fd_;
    Mode mode_;
    std::uint64_t source_bytes_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> accepted_{0};
    /// One connection and the thread serving it; `done` once served.
    struct Served {
        explicit Served(int f) : fd(f) {}
        int fd;
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    std::mutex mu_;
    std::list<Served> served_;
    std::jthread acceptor_;
};

/// The gateway: `wireguard-go` on interface `interface_name()` in its own
/// namespace, listening on `listen_port()`, with one peer (the client, whose
/// key pair the gateway makes unless given one) allowed at
/// `client_tunnel_ip()`/32. The gateway's tunnel address is `tunnel_ip()`/24.
/// The client's namespace, `client_ns()`, reaches it at `endpoint()` over a
/// veth pair; nothing is added to the root namespace.
class Gateway {
  public:
    static constexpr std::uint16_t kListenPort = 51820;

    /// nullptr (with the reason in `why`) if any step fails.
    static std::unique_ptr<Gateway> start(std::string* why = nullptr,
                                          std::optional<KeyPair> client = std::nullopt) {
        auto fail = [&](const std::string& reason) -> std::unique_ptr<Gateway> {
            if (why != nullptr) *why = reason;
            return nullptr;
        };
        auto gateway = std::make_unique<Gateway>();
        auto ns = NetNamespace::create("qgw");
        if (!ns) return fail(ns.error());
        gateway->ns_ = std::move(*ns);
        auto client_ns = NetNamespace::create("qcl");
        if (!client_ns) return fail(client_ns.error());
        gateway->client_ns_ = std::move(*client_ns);
        auto link = testkit::VethLink::create(*gateway->client_ns_, *gateway->ns_);
        if (!link) return fail(link.error());
        gateway->link_ = std::move(*link);
        if (gateway->temp_.path().empty()) return fail("cannot create a temporary directory");
        auto own = generate_keypair();
        if (!own) return fail("wg genkey failed");
        gateway->keys_ = *own;
        if (!client) client = generate_keypair();
        if (!client) return fail("wg genkey failed");
        gateway->client_ = *client;
        // The interface names the program's control socket, a file all
        // namespaces share: unique across processes.
        const unsigned n = testkit::next_unique();
        gateway->interface_ =
            "qg" + std::to_string(::getpid() % 1'000'000) + "w" + std::to_string(n % 1000);
        gateway->tunnel_prefix_ = testkit::tunnel_block(n);
        std::string reason;
        if (!gateway->launch(&reason)) return fail(reason);
        return gateway;
    }

    Gateway() = default;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway() {
        services_.clear();
        stop();
    }

    const NetNamespace& ns() const { return *ns_; }
    /// The namespace the client runs in.
    const NetNamespace& client_ns() const { return *client_ns_; }
    /// The gateway's UDP endpoint as seen from the client's namespace.
    std::string endpoint() const { return link_ip() + ":" + std::to_string(kListenPort); }
    /// The client namespace's address on the link to the gateway: where the
    /// client's datagrams come from.
    const std::string& client_link_ip() const { return link_->first_ip(); }
    /// The gateway's address on that link.
    const std::string& link_ip() const { return moved_ip_ ? *moved_ip_ : link_->second_ip(); }

    /// Gives the gateway's end of the link `address` (a host address, routed
    /// both ways over the link) in place of the one it had, as a gateway moved
    /// to another host of its network: nothing answers at the old one.
    bool move_link_address(const std::string& address) {
        const std::string old = link_ip() + (moved_ip_ ? "/32" : "/30");
        const std::string& gateway_if = link_->second_if();
        if (!ns_->ip({"addr", "add", address + "/32", "dev", gateway_if}) ||
            !ns_->ip({"addr", "del", old, "dev", gateway_if}) ||
            !ns_->ip({"route", "replace", client_link_ip() + "/32", "dev", gateway_if}) ||
            !client_ns_->ip({"route", "replace", address + "/32", "dev", link_->first_if()})) {
            return false;
        }
        moved_ip_ = address;
        return true;
    }
    /// That link's interfaces: the client namespace's end and the gateway's.
    const std::string& client_link_interface() const { return link_->first_if(); }
    const std::string& link_interface() const { return link_->second_if(); }
    std::uint16_t listen_port() const { return kListenPort; }
    const std::string& interface_name() const { return interface_; }
    const std::string& public_key() const { return keys_.public_key; }
    const KeyPair& client_keys() const { return client_; }
    std::string tunnel_ip() const { return tunnel_prefix_ + "1"; }
    std::string client_tunnel_ip() const { return tunnel_prefix_ + "2"; }

    /// Stops the program, then starts it again; with `new_key`, under a new
    /// key pair. Either way every session is gone.
    bool restart(bool new_key = false, std::string* why = nullptr) {
        stop();
        if (new_key) {
            auto fresh = generate_keypair();
            if (!fresh) return false;
            keys_ = *fresh;
        }
        return launch(why);
    }

    /// Ends the program; its interface goes with it.
    void stop() {
        if (process_) process_->stop();
        process_.reset();
        wait_until([&] { return !std::filesystem::exists(socket_path()); },
                   std::chrono::seconds(10));
    }

    bool running() const { return process_ && process_->running(); }

    /// Unix seconds of the last handshake with the client, 0 if none.
    std::int64_t latest_handshake() const {
        const auto shown = ns_->exec({"wg", "show", interface_, "latest-handshakes"});
        if (!shown.ok()) return 0;
        std::istringstream lines(shown.output);
        std::string key;
        std::int64_t when = 0;
        if (lines >> key >> when) return when;
        return 0;
    }

    /// Tells the gateway where the client is, so it can send first.
    bool set_client_endpoint(const std::string& endpoint) const {
        return ns_
            ->exec({"wg", "set", interface_, "peer", client_.public_key, "endpoint", endpoint})
            .ok();
    }

    /// A TCP service on the tunnel address, owned by the gateway.
    TcpService* add_service(TcpService::Mode mode, std::uint16_t port = 0,
                            std::uint64_t source_bytes = 0) {
        auto service = TcpService::start(*ns_, tunnel_ip(), port, mode, source_bytes);
        if (!service) return nullptr;
        services_.push_back(std::move(service));
        return services_.back().get();
    }

    /// What the program has written so far.
    std::string log() const {
        std::ifstream in(temp_.path() / "wireguard-go.log");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    std::string socket_path() const { return "/var/run/wireguard/" + interface_ + ".sock"; }

    bool launch(std::string* why) {
        auto fail = [&](const std::string& reason) {
            if (why != nullptr) *why = reason + "\n" + log();
            return false;
        };
        std::error_code ignored;
        std::filesystem::remove(socket_path(), ignored);
        testkit::Launch launch;
        launch.argv = ns_->exec_argv({"wireguard-go", "-f", interface_});
        launch.env = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=verbose"};
        launch.log_path = (temp_.path() / "wireguard-go.log").string();
        launch.end_with_starting_thread = true;
        launch.terminate_first = true;
        auto started = ChildProcess::start(std::move(launch));
        if (!started) return fail(started.error());
        process_ = std::move(*started);
        if (!wait_until(
                [&] { return std::filesystem::exists(socket_path()) || !process_->running(); },
                std::chrono::seconds(20)) ||
            !process_->running()) {
            return fail("wireguard-go did not come up");
        }
        const std::string key_file = temp_.write("gateway.key", keys_.private_key + "\n");
        const auto configured =
            ns_->exec({"wg", "set", interface_, "private-key", key_file, "listen-port",
                       std::to_string(kListenPort), "peer", client_.public_key, "allowed-ips",
                       client_tunnel_ip() + "/32"});
        if (!configured.ok()) return fail("wg set failed: " + configured.output);
        const auto addressed =
            ns_->exec({"ip", "addr", "add", tunnel_ip() + "/24", "dev", interface_});
        if (!addressed.ok()) return fail("ip addr add failed: " + addressed.output);
        const auto up = ns_->exec({"ip", "link", "set", interface_, "up"});
        if (!up.ok()) return fail("ip link set up failed: " + up.output);
        return true;
    }

    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<NetNamespace> client_ns_;
    std::optional<testkit::VethLink> link_;
    std::optional<std::string> moved_ip_;
    testkit::TempDir temp_;
    KeyPair keys_;
    KeyPair client_;
    std::string interface_;
    std::string tunnel_prefix_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::unique_ptr<TcpService>> services_;
};

}  // namespace quro::test
