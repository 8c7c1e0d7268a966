#pragma once
// A UDP relay between a WireGuard client and its gateway that spoils the path
// on demand, each direction on its own: loss, duplication, reordering, delay,
// a rate limit behind a tail-drop queue, a bound on the datagrams in flight
// and a full block. The client sends to `endpoint()`; the relay forwards to
// the gateway from a socket of its own and sends the gateway's answers back to
// the last address the client sent from.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

/// What one direction does to the datagrams crossing it.
struct Impairment {
    double loss = 0;       ///< probability that a datagram is dropped
    double duplicate = 0;  ///< probability that a datagram is sent twice
    double reorder = 0;    ///< probability that a datagram is held back behind later ones
    std::chrono::milliseconds reorder_hold{5};
    /// One way; in microseconds, so that a round trip of a millisecond or
    /// less can be built (`.delay = 15ms` still reads as it says).
    std::chrono::microseconds delay{0};
    /// Bits per second (0: unlimited); datagrams beyond `queue_limit` of
    /// waiting time are dropped, as a router's queue would.
    std::uint64_t rate = 0;
    std::chrono::milliseconds queue_limit{50};
    /// With a rate, also the most datagrams the queue holds, the one on the
    /// wire included (0: only `queue_limit` bounds it).
    std::size_t queue_datagrams = 0;
    /// The most datagrams this direction holds at once, in the delay line,
    /// the queue and the reorder hold together (0: no limit). One beyond it
    /// is dropped on arrival, as a policer drops: loss with no queueing
    /// delay before it. Counted with the tail drops.
    std::size_t in_flight_limit = 0;
    bool blocked = false;
};

enum class Direction { to_gateway = 0, to_client = 1 };

class ImpairmentRelay {
  public:
    using Clock = std::chrono::steady_clock;

    /// Listens on `listen_ip` (port chosen by the system) and forwards to
    /// `gateway_ip`:`gateway_port`. nullptr if a socket cannot be opened.
    static std::unique_ptr<ImpairmentRelay> start(const std::string& listen_ip,
                                                  const std::string& gateway_ip,
                                                  std::uint16_t gateway_port,
                                                  std::uint32_t seed = 1) {
        auto relay = std::unique_ptr<ImpairmentRelay>(new ImpairmentRelay(seed));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, listen_ip.c_str(), &local.sin_addr) != 1) return nullptr;
        relay->gateway_.sin_family = AF_INET;
        relay->gateway_.sin_port = htons(gateway_port);
        if (::inet_pton(AF_INET, gateway_ip.c_str(), &relay->gateway_.sin_addr) != 1)
            return nullptr;
        relay->client_side_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        relay->gateway_side_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (relay->client_side_ < 0 || relay->gateway_side_ < 0) return nullptr;
        const int buffer = 8 << 20;
        const int on = 1;
        for (int fd : {relay->client_side_, relay->gateway_side_}) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        }
        if (::bind(relay->client_side_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return nullptr;
        socklen_t size = sizeof local;
        ::getsockname(relay->client_side_, reinterpret_cast<sockaddr*>(&local), &size);
        relay->listen_ = listen_ip + ":" + std::to_string(ntohs(local.sin_port));
        relay->thread_ = std::jthread([r = relay.get()](std::stop_token stop) { r->run(stop); });
        return relay;
    }

    ~ImpairmentRelay() {
        thread_ = {};
        if (client_side_ >= 0) ::close(client_side_);
        if (gateway_side_ >= 0) ::close(gateway_side_);
    }
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    /// Where the client sends: "address:port".
    const std::string& endpoint() const { return listen_; }

    void set(Direction d, const Impairment& i) {
        std::lock_guard lock(mutex_);
        side(d).impairment = i;
    }
    void set_both(const Impairment& i) {
        set(Direction::to_gateway, i);
        set(Direction::to_client, i);
    }
    void block(bool blocked) {
        std::lock_guard lock(mutex_);
        for (auto& s : sides_) s.impairment.blocked = blocked;
    }

    /// Datagrams that arrived from each end, and that left towards it.
    std::uint64_t arrived(Direction d) const { return sides_[index(d)].arrived.load(); }
    std::uint64_t forwarded(Direction d) const { return sides_[index(d)].forwarded.load(); }
    /// Datagrams going towards `d` that the full queue or the full delay line
    /// turned away, and that the random loss took.
    std::uint64_t tail_drops(Direction d) const { return sides_[index(d)].tail_drops.load(); }
    std::uint64_t random_drops(Direction d) const { return sides_[index(d)].random_drops.load(); }
    /// Datagrams going towards `d` that the system dropped because the relay's
    /// receiving socket was full: the relay itself falling behind, not the path.
    std::uint64_t socket_drops(Direction d) const { return sides_[index(d)].socket_drops.load(); }

  private:
    struct Held {
        std::vector<std::byte> bytes;
        Direction direction;
    };
    struct Side {
        Impairment impairment;
        std::mt19937 random;
        Clock::time_point link_free{};
        /// When each datagram in the rate limit's queue is off the wire.
        std::deque<Clock::time_point> queued;
        /// Datagrams of this direction waiting in `held_`.
        std::size_t in_flight = 0;
        std::atomic<std::uint64_t> arrived{0};
        std::atomic<std::uint64_t> forwarded{0};
        std::atomic<std::uint64_t> tail_drops{0};
        std::atomic<std::uint64_t> random_drops{0};
        std::atomic<std::uint64_t> socket_drops{0};
    };

    explicit ImpairmentRelay(std::uint32_t seed) {
        sides_[0].random.seed(seed);
        sides_[1].random.seed(seed * 7919u + 1);
    }

    static std::size_t index(Direction d) { return static_cast<std::size_t>(d); }
    Side& side(Direction d) { return sides_[index(d)]; }

    /// Decides the fate of one datagram: when each copy leaves (none: lost).
    void admit(Direction d, std::vector<std::byte> bytes, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        Side& s = side(d);
        s.arrived.fetch_add(1, std::memory_order_relaxed);
        const Impairment& i = s.impairment;
        std::uniform_real_distribution<double> chance(0, 1);
        if (i.blocked) return;
        if (i.loss > 0 && chance(s.random) < i.loss) {
            s.random_drops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (i.in_flight_limit > 0 && s.in_flight >= i.in_flight_limit) {
            s.tail_drops.fetch_add(1, std::memory_order_relaxed);  // the delay line is full
            return;
        }
        Clock::time_point leave = now + i.delay;
        if (i.rate > 0) {
            const auto on_wire =
                std::chrono::nanoseconds(bytes.size() * 8 * 1'000'000'000ull / i.rate);
            const Clock::time_point start = std::max(leave, s.link_free);
            while (!s.queued.empty() && s.queued.front() <= leave) s.queued.pop_front();
            if (start - leave > i.queue_limit ||
                (i.queue_datagrams > 0 && s.queued.size() >= i.queue_datagrams)) {
                s.tail_drops.fetch_add(1, std::memory_order_relaxed);  // the queue is full
                return;
            }
            s.link_free = start + on_wire;
            s.queued.push_back(s.link_free);
            leave = s.link_free;
        }
        if (i.reorder > 0 && chance(s.random) < i.reorder) leave += i.reorder_hold;
        const bool twice = i.duplicate > 0 && chance(s.random) < i.duplicate &&
                           (i.in_flight_limit == 0 || s.in_flight + 1 < i.in_flight_limit);
        if (twice) {
            held_.emplace(leave, Held{bytes, d});
            ++s.in_flight;
        }
        held_.emplace(leave, Held{std::move(bytes), d});
        ++s.in_flight;
    }

    void run(std::stop_token stop) {
        std::array<pollfd, 2> fds{pollfd{client_side_, POLLIN, 0},
                                  pollfd{gateway_side_, POLLIN, 0}};
        std::vector<std::byte> buffer(65536);
        while (!stop.stop_requested()) {
            // To the microsecond, for delays below a millisecond.
            std::chrono::nanoseconds wait = std::chrono::milliseconds{20};
            {
                std::lock_guard lock(mutex_);
                if (!held_.empty()) {
                    wait = std::clamp<std::chrono::nanoseconds>(held_.begin()->first - Clock::now(),
                                                                std::chrono::nanoseconds{0},
                                                                std::chrono::milliseconds{20});
                }
            }
            const timespec timeout{0, static_cast<long>(wait.count())};
            ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
            const auto now = Clock::now();
            for (int burst = 0; burst < 256; ++burst) {
                sockaddr_in from{};
                const auto n = receive(client_side_, buffer, &from, Direction::to_gateway);
                if (n < 0) break;
                {
                    std::lock_guard lock(mutex_);
                    client_ = from;
                }
                admit(Direction::to_gateway,
                      std::vector<std::byte>(buffer.begin(), buffer.begin() + n), now);
            }
            for (int burst = 0; burst < 256; ++burst) {
                const auto n = receive(gateway_side_, buffer, nullptr, Direction::to_client);
                if (n < 0) break;
                admit(Direction::to_client,
                      std::vector<std::byte>(buffer.begin(), buffer.begin() + n), now);
            }
            send_due(Clock::now());
        }
    }

    /// One datagram from `fd`, going towards `d`; keeps the count of those the
    /// system dropped on that socket, which comes with each datagram.
    ssize_t receive(int fd, std::vector<std::byte>& buffer, sockaddr_in* from, Direction d) {
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
        msghdr message{};
        message.msg_name = from;
        message.msg_namelen = from ? sizeof *from : 0;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto n = ::recvmsg(fd, &message, 0);
        if (n < 0) return n;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t dropped = 0;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                sides_[index(d)].socket_drops.store(dropped, std::memory_order_relaxed);
            }
        }
        return n;
    }

    void send_due(Clock::time_point now) {
        std::vector<Held> due;
        std::optional<sockaddr_in> client;
        {
            std::lock_guard lock(mutex_);
            while (!held_.empty() && held_.begin()->first <= now) {
                --side(held_.begin()->second.direction).in_flight;
                due.push_back(std::move(held_.begin()->second));
                held_.erase(held_.begin());
            }
            client = client_;
        }
        for (const Held& h : due) {
            const bool up = h.direction == Direction::to_gateway;
            if (!up && !client) continue;
            const sockaddr_in& to = up ? gateway_ : *client;
            const int fd = up ? gateway_side_ : client_side_;
            if (::sendto(fd, h.bytes.data(), h.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
                sides_[index(h.direction)].forwarded.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    std::mutex mutex_;
    std::array<Side, 2> sides_;
    std::multimap<Clock::time_point, Held> held_;
    std::optional<sockaddr_in> client_;
    sockaddr_in gateway_{};
    int client_side_ = -1;
    int gateway_side_ = -1;
    std::string listen_;
    std::jthread thread_;
};

}  // namespace testkit
