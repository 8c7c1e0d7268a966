#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

#include "tcpip/address.hpp"
#include "tcpip/clock.hpp"
#include "tcpip/error.hpp"
#include "tcpip/link_queue.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip {

/// Tunables. The defaults are the product's values; tests shorten the timers.
struct StackOptions {
    /// Bounds of the retransmission timeout.
    std::chrono::milliseconds min_rto{200};
    std::chrono::milliseconds max_rto{120'000};
    /// Timeout before the first SYN retransmission (doubles after each).
    std::chrono::milliseconds initial_rto{1000};
    /// Maximum segment lifetime; TIME-WAIT lasts twice this.
    std::chrono::milliseconds msl{30'000};
    /// Longest wait before a lone segment is acknowledged, and before any
    /// acknowledgement held back to be sent with others goes out.
    std::chrono::milliseconds delayed_ack{40};
    /// How long a connection the user has closed may go on without the peer
    /// taking anything more: waiting for its FIN in FIN-WAIT-2, or for it to
    /// take our data and FIN (FIN-WAIT-1, CLOSING, LAST-ACK), for example
    /// while it keeps its window closed.
    std::chrono::milliseconds orphan_timeout{60'000};
    /// The source ports of outgoing connections: first and last, included.
    std::uint16_t first_ephemeral_port = 16000;
    std::uint16_t last_ephemeral_port = 65535;
    /// The memory the send and receive buffers of every connection may take
    /// together (bytes). Beyond it windows stop growing and writers wait for
    /// room rather than buffers growing. 0: a sixteenth of the memory the
    /// process may use, as kernels size their TCP memory.
    std::size_t buffer_budget = 0;
    /// Where the time comes from; none: the steady clock. Tests give a
    /// ManualClock and move the time themselves.
    std::shared_ptr<Clock> clock;
};

/// Passive side of TCP, for tests and benchmarks only: the product only dials.
class TcpListener {
  public:
    virtual ~TcpListener() = default;
    /// Blocks for the next established connection; Errc::cancelled when
    /// `stop` fires, Errc::closed once the listener is closed.
    virtual std::expected<std::shared_ptr<TcpConnection>, Error> accept(
        std::stop_token stop = {}) = 0;
    /// Stops accepting; SYNs to the port are then answered with a reset.
    virtual void close() = 0;
};

/// An IPv4/TCP host in user space: IPv4 and TCP only, local delivery on, TCP
/// client connections (active open) only. Safe for concurrent use. Owns its
/// timer thread; destroying it stops that thread.
class Stack {
  public:
    static std::unique_ptr<Stack> create();
    static std::unique_ptr<Stack> create(const StackOptions& options);
    virtual ~Stack() = default;

    virtual std::expected<void, Error> create_nic(NicId id, std::shared_ptr<LinkQueue> link) = 0;
    /// Installs `address` on `nic` as a /32 host address.
    /// 255.255.255.255 fails with Errc::duplicate_address ("duplicate address").
    virtual std::expected<void, Error> add_address(NicId nic, Ipv4Address address) = 0;
    /// Routes every IPv4 destination through `nic` (0.0.0.0/0, no gateway).
    virtual void set_default_route(NicId nic) = 0;

    using DialHandler = std::function<void(std::expected<std::shared_ptr<TcpConnection>, Error>)>;
    /// Opens a TCP connection from the address of `remote.nic`. The handler
    /// runs exactly once, from a stack thread (or the caller's, if the dial
    /// fails at once): with the connection, or refused / reset / timed_out
    /// (deadline passed; the half-open connection is dropped without a reset)
    /// / cancelled (stop requested). The SYN is sent as `batch` says.
    virtual void async_dial(FullAddress remote, std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop, DialHandler handler, Batch& batch) = 0;
    /// The same, as a batch of its own.
    void async_dial(FullAddress remote, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop, DialHandler handler);

    /// The path to the peers works again after a time in which nothing got
    /// through (for example, the tunnel under the link has a new session).
    /// Connections with unacknowledged data or an unanswered SYN send it again
    /// at once, and timers backed off while the path was gone restart from
    /// the current round-trip estimate.
    virtual void notify_path_restored() = 0;

    /// Accepts connections to `local` (an address of the stack and a port).
    /// For tests and benchmarks only.
    virtual std::expected<std::shared_ptr<TcpListener>, Error> listen_for_tests(
        FullAddress local) = 0;
    /// How many connections the stack holds, TIME-WAIT included. For tests.
    virtual std::size_t connections_for_tests() const = 0;
    /// The bytes the connections' buffers take together. For tests.
    virtual std::size_t buffer_memory_for_tests() const = 0;

    /// Blocking wrapper of async_dial.
    std::expected<std::shared_ptr<TcpConnection>, Error> dial(
        FullAddress remote, std::chrono::steady_clock::time_point deadline,
        std::stop_token stop = {});
};

}  // namespace tcpip
