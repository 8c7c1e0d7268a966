#pragma once
// Test kit: an adversary on the gateway's side of the tunnel. From the
// gateway's namespace it watches a relayed connection's segments on the
// gateway's WireGuard interface (`TcpObserver`), captures the sealed datagrams
// on any other interface (`PacketTap`), and sends IPv4 packets with any source
// (`RawSender`): TCP segments that claim to come from a service, addressed to
// the program's tunnel address, which the gateway's kernel routes into the
// tunnel and the gateway seals like any other packet; inner packets from
// addresses outside the program's allowed prefixes; and UDP datagrams for the
// program's own port. Every packet it makes leaves with TTL `kForgedTtl`, so
// the observer never takes one for the service's.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tcpip/tests/unit/crafted_packets.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/thread_wait.hpp"

namespace quro::test {

using Packet = tcpip::testing::Bytes;
using tcpip::Ipv4Address;
using testkit::NetNamespace;
using testkit::wait_until;

/// The TTL of every packet this kit sends.
inline constexpr std::uint8_t kForgedTtl = 13;

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flag

/// "a.b.c.d" as an address (0.0.0.0 if malformed).
inline Ipv4Address ipv4_address(const std::string& text) {
    in_addr parsed{};
    Ipv4Address address;
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return address;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&parsed.s_addr);
    std::copy(bytes, bytes + 4, address.bytes.begin());
    return address;
}

/// Sequence-number order (modulo 2^32).
inline bool seq_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

/// Gives an IPv4 packet made by the stack's test builders the kit's TTL.
inline Packet forged(Packet packet) {
    using namespace tcpip::testing;
    const std::size_t header = header_length_of(packet);
    packet[8] = std::byte{kForgedTtl};
    put16(packet, 10, 0);
    put16(packet, 10, ones_sum(std::span<const std::byte>(packet).first(header)));
    return packet;
}

/// What a forged TCP segment says.
struct ForgedSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = tcp_flag::ack;
    std::uint16_t window = 0xffff;
    /// TSval and TSecr, sent with two NOPs before them when present.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timestamps;
    Packet payload;
};

inline Packet tcp_packet(const Ipv4Address& source, std::uint16_t source_port,
                         const Ipv4Address& destination, std::uint16_t destination_port,
                         const ForgedSegment& segment) {
    using namespace tcpip::testing;
    TcpFields fields;
    fields.source_port = source_port;
    fields.destination_port = destination_port;
    fields.seq = segment.seq;
    fields.ack = segment.ack;
    fields.flags = segment.flags;
    fields.window = segment.window;
    fields.payload = segment.payload;
    if (segment.timestamps) {
        fields.options = Packet(12);
        fields.options[0] = std::byte{1};
        fields.options[1] = std::byte{1};
        fields.options[2] = std::byte{8};
        fields.options[3] = std::byte{10};
        put32(fields.options, 4, segment.timestamps->first);
        put32(fields.options, 8, segment.timestamps->second);
    }
    return forged(tcpip::testing::tcp_packet(source, destination, fields));
}

inline Packet udp_packet(const Ipv4Address& source, std::uint16_t source_port,
                         const Ipv4Address& destination, std::uint16_t destination_port,
                         std::span<const std::byte> payload) {
    using namespace tcpip::testing;
    Packet datagram(8 + payload.size());
    put16(datagram, 0, source_port);
    put16(datagram, 2, destination_port);
    put16(datagram, 4, static_cast<std::uint16_t>(datagram.size()));
    std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
    const std::uint16_t sum =
        ones_sum(datagram, pseudo_sum(source, destination, 17, datagram.size()));
    put16(datagram, 6, sum == 0 ? 0xffff : sum);
    return forged(ipv4(source, destination, 17, datagram));
}

inline Packet icmp_echo_request(const Ipv4Address& source, const Ipv4Address& destination,
                                std::uint16_t id, std::uint16_t sequence, std::size_t data) {
    using namespace tcpip::testing;
    return forged(ipv4(source, destination, 1, icmp_echo(8, id, sequence, data)));
}

/// The name of the interface that holds `address` inside `ns` (empty if none).
inline std::string interface_with_address(const NetNamespace& ns, const std::string& address) {
    return ns.run_inside([&] {
        std::string name;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return name;
        char text[INET_ADDRSTRLEN] = {};
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
                address == text) {
                name = entry->ifa_name;
                break;
            }
        }
        ::freeifaddrs(list);
        return name;
    });
}

/// Every IPv4 packet that crosses one interface of a namespace, either way,
/// handed to `handler` on the tap's own thread (stopped and joined on
/// destruction).
class PacketTap {
  public:
    /// `outgoing`: the namespace's kernel sent the packet out of the interface.
    using Handler = std::function<void(std::span<const std::byte> packet, bool outgoing)>;

    static std::unique_ptr<PacketTap> open(const NetNamespace& ns, const std::string& interface,
                                           Handler handler) {
        const int fd = ns.run_inside([&] {
            const unsigned index = ::if_nametoindex(interface.c_str());
            if (index == 0) return -1;
            const int s = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
            if (s < 0) return -1;
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_protocol = htons(ETH_P_ALL);
            where.sll_ifindex = static_cast<int>(index);
            const int size = 4 << 20;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            if (::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
                ::close(s);
                return -1;
            }
            return s;
        });
        if (fd < 0) return nullptr;
        return std::make_unique<PacketTap>(fd, std::move(handler));
    }

    PacketTap(int fd, Handler handler)
        : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler_(std::move(handler)) {
        reader_ = std::jthread([this] { read_loop(); });
    }
    PacketTap(const PacketTap&) = delete;
    PacketTap& operator=(const PacketTap&) = delete;
    ~PacketTap() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        reader_ = {};
        ::close(fd_);
        ::close(wake_);
    }

  private:
    void read_loop() {
        std::vector<std::byte> buffer(65536);
        for (;;) {
            pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) return;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20) continue;
            const std::span<const std::byte> packet(buffer.data(), static_cast<std::size_t>(n));
            if ((std::to_integer<unsigned>(packet[0]) >> 4) != 4) continue;
            handler_(packet, from.sll_pkttype == PACKET_OUTGOING);
        }
    }

    int fd_;
    int wake_;
    Handler handler_;
    std::jthread reader_;
};

/// Sends whole IPv4 packets, header included, from inside a namespace: the
/// source is whatever the packet says, the route is the destination's.
class RawSender {
  public:
    static std::unique_ptr<RawSender> open(const NetNamespace& ns) {
        const int fd =
            ns.run_inside([] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
        if (fd < 0) return nullptr;
        return std::make_unique<RawSender>(fd);
    }

    explicit RawSender(int fd) : fd_(fd) {}
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;
    ~RawSender() { ::close(fd_); }

    bool send(std::span<const std::byte> packet) const {
        if (packet.size() < 20) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, packet.data() + 16, 4);
        return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(packet.size());
    }

  private:
    int fd_;
};

/// One TCP segment seen on the interface.
struct SeenSegment {
    std::chrono::steady_clock::time_point when;
    bool from_service = false;
    std::uint8_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;
    std::uint32_t length = 0;  ///< payload bytes
    std::optional<std::uint32_t> tsval;
    std::optional<std::uint32_t> tsecr;
};

/// The latest state of the observed connection, as both ends' segments show it.
struct ConnectionView {
    std::uint16_t program_port = 0;
    /// Where the service's next new byte goes: the program's RCV.NXT once it
    /// has acknowledged everything.
    std::uint32_t service_next = 0;
    /// Where the program's next new byte goes (its SND.NXT).
    std::uint32_t program_next = 0;
    std::uint32_t service_acked = 0;   ///< the service's latest acknowledgement (program's SND.UNA)
    std::uint32_t program_acked = 0;   ///< the program's latest acknowledgement (its RCV.NXT)
    std::uint32_t program_window = 0;  ///< bytes, scaled
    bool timestamps = false;           ///< both SYNs carried the option
    std::uint32_t service_tsval = 0;
    std::uint32_t program_tsval = 0;
    std::chrono::steady_clock::time_point last_segment;
    bool established = false;
};

/// Watches, on the gateway's WireGuard interface, the latest connection from
/// the program to one service: a new SYN from the program starts over.
class TcpObserver {
  public:
    using Clock = std::chrono::steady_clock;

    static std::unique_ptr<TcpObserver> start(const NetNamespace& ns, const std::string& interface,
                                              const std::string& service_ip,
                                              std::uint16_t service_port) {
        auto observer =
            std::unique_ptr<TcpObserver>(new TcpObserver(ipv4_address(service_ip), service_port));
        observer->tap_ = PacketTap::open(
            ns, interface,
            [raw = observer.get()](std::span<const std::byte> packet, bool) { raw->take(packet); });
        if (!observer->tap_) return nullptr;
        return observer;
    }

    TcpObserver(const TcpObserver&) = delete;
    TcpObserver& operator=(const TcpObserver&) = delete;
    ~TcpObserver() { tap_.reset(); }

    std::optional<ConnectionView> view() const {
        std::lock_guard lock(mu_);
        if (!view_.established) return std::nullopt;
        return view_;
    }

    /// The connection once it is idle: every byte either end sent is
    /// acknowledged and no segment has crossed for `quiet`. Nothing if that
    /// does not happen within `limit`.
    std::optional<ConnectionView> wait_idle(std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds limit) const {
        std::optional<ConnectionView> idle;
        wait_until(
            [&] {
                idle = view();
                return idle && idle->program_acked == idle->service_next &&
                       idle->service_acked == idle->program_next &&
                       Clock::now() - idle->last_segment >= quiet;
            },
            limit, std::chrono::milliseconds(10));
        if (idle && idle->program_acked == idle->service_next &&
            idle->service_acked == idle->program_next)
            return idle;
        return std::nullopt;
    }

    /// The program's segments of the current connection seen after `since`.
    std::vector<SeenSegment> from_program_since(Clock::time_point since) const {
        std::lock_guard lock(mu_);
        std::vector<SeenSegment> found;
        for (const auto& s : segments_)
            if (!s.from_service && s.when > since) found.push_back(s);
        return found;
    }

  private:
    TcpObserver(Ipv4Address service, std::uint16_t port) : service_(service), port_(port) {}

    struct Options {
        std::optional<std::uint8_t> window_scale;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> timestamps;
    };

    static Options options_of(std::span<const std::byte> options) {
        Options found;
        std::size_t i = 0;
        while (i < options.size()) {
            const auto kind = std::to_integer<std::uint8_t>(options[i]);
            if (kind == 0) break;
            if (kind == 1) {
                ++i;
                continue;
            }
            if (i + 1 >= options.size()) break;
            const auto length = std::to_integer<std::uint8_t>(options[i + 1]);
            if (length < 2 || i + length > options.size()) break;
            if (kind == 3 && length == 3)
                found.window_scale = std::to_integer<std::uint8_t>(options[i + 2]);
            if (kind == 8 && length == 10)
                found.timestamps = {tcpip::testing::get32(options, i + 2),
                                    tcpip::testing::get32(options, i + 6)};
            i += length;
        }
        return found;
    }

    void take(std::span<const std::byte> packet) {
        using namespace tcpip::testing;
        if (get8(packet, 9) != 6 || get8(packet, 8) == kForgedTtl) return;
        const std::size_t ip_header = header_length_of(packet);
        const std::size_t total = std::min<std::size_t>(get16(packet, 2), packet.size());
        if (total < ip_header + 20) return;
        const auto tcp = packet.subspan(ip_header, total - ip_header);
        const std::size_t tcp_header = std::size_t{get8(tcp, 12)} / 16 * 4;
        if (tcp_header < 20 || tcp_header > tcp.size()) return;
        const bool from_service = source_of(packet) == service_ && get16(tcp, 0) == port_;
        const bool to_service = destination_of(packet) == service_ && get16(tcp, 2) == port_;
        if (!from_service && !to_service) return;

        SeenSegment seen;
        seen.when = Clock::now();
        seen.from_service = from_service;
        seen.seq = get32(tcp, 4);
        seen.ack = get32(tcp, 8);
        seen.flags = get8(tcp, 13);
        seen.window = get16(tcp, 14);
        seen.length = static_cast<std::uint32_t>(tcp.size() - tcp_header);
        const Options options = options_of(tcp.subspan(20, tcp_header - 20));
        if (options.timestamps) {
            seen.tsval = options.timestamps->first;
            seen.tsecr = options.timestamps->second;
        }
        const std::uint16_t program_port = from_service ? get16(tcp, 2) : get16(tcp, 0);
        const bool syn = (seen.flags & tcp_flag::syn) != 0;
        const bool has_ack = (seen.flags & tcp_flag::ack) != 0;
        const std::uint32_t end = seen.seq + seen.length + (syn ? 1u : 0u) +
                                  ((seen.flags & tcp_flag::fin) != 0 ? 1u : 0u);

        std::lock_guard lock(mu_);
        if (!from_service && syn && !has_ack) {
            // The program opens a new connection: follow it from here.
            segments_.clear();
            view_ = {};
            view_.program_port = program_port;
            view_.program_next = end;
            program_scale_ = options.window_scale.value_or(0);
            program_syn_timestamps_ = options.timestamps.has_value();
        }
        if (program_port != view_.program_port || view_.program_next == 0) return;
        segments_.push_back(seen);
        view_.last_segment = seen.when;
        if (from_service) {
            if (syn) {
                view_.service_next = end;
                view_.timestamps = program_syn_timestamps_ && options.timestamps.has_value();
                if (!options.window_scale) program_scale_ = 0;
                view_.established = true;
            } else if (seq_before(view_.service_next, end)) {
                view_.service_next = end;
            }
            if (has_ack) view_.service_acked = seen.ack;
            if (seen.tsval) view_.service_tsval = *seen.tsval;
        } else {
            if (seq_before(view_.program_next, end)) view_.program_next = end;
            if (has_ack) {
                view_.program_acked = seen.ack;
                view_.program_window = std::uint32_t{seen.window} << (syn ? 0 : program_scale_);
            }
            if (seen.tsval) view_.program_tsval = *seen.tsval;
        }
    }

    Ipv4Address service_;
    std::uint16_t port_;
    mutable std::mutex mu_;
    ConnectionView view_;
    std::uint8_t program_scale_ = 0;
    bool program_syn_timestamps_ = false;
    std::vector<SeenSegment> segments_;
    std::unique_ptr<PacketTap> tap_;
};

/// The program's UDP port as the gateway last saw it (0 if unknown).
inline std::uint16_t program_udp_port(const NetNamespace& ns, const std::string& interface) {
    const auto shown = ns.exec({"wg", "show", interface, "endpoints"});
    if (!shown.ok()) return 0;
    std::istringstream lines(shown.output);
    std::string key;
    std::string endpoint;
    if (!(lines >> key >> endpoint)) return 0;
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoul(endpoint.substr(colon + 1)));
}

}  // namespace quro::test
