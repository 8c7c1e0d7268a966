#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "flow_key.hpp"
#include "keyed_hash.hpp"
#include "link/link_queue_impl.hpp"
#include "listener_state.hpp"
#include "local_address_set.hpp"
#include "path_mtu_cache.hpp"
#include "tcp/buffer_budget.hpp"
#include "tcp/connection_host.hpp"
#include "tcp/time_wait_reuse.hpp"
#include "tcpip/stack.hpp"
#include "timer_worker.hpp"
#include "token_bucket.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip {

namespace tcp {
class Connection;
}  // namespace tcp

/// Everything the stack shares between its threads and its connections:
/// interfaces and addresses, the connection table, identifiers, the worker.
class StackCore final : public InboundSink,
                        public tcp::ConnectionHost,
                        public std::enable_shared_from_this<StackCore> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit StackCore(const StackOptions& options);
    ~StackCore();

    const StackOptions& options() const { return options_; }
    TimerWorker& worker() { return worker_; }

    // Configuration.
    std::expected<void, Error> create_nic(NicId id, std::shared_ptr<LinkQueue> link);
    std::expected<void, Error> add_address(NicId nic, Ipv4Address address);
    void set_default_route(NicId nic);

    // TCP openings.
    void dial(FullAddress remote, Clock::time_point deadline, std::stop_token stop,
              Stack::DialHandler handler, Batch& batch);
    std::expected<std::shared_ptr<TcpListener>, Error> listen(FullAddress local);
    void stop_listening(const FlowKey& local);

    // Input: from the link, and from the worker for packets sent to ourselves.
    void deliver(std::span<const std::byte> packet, Batch& batch) override;
    void deliver_local(std::span<const std::byte> packet);
    /// The time, read from the clock.
    Clock::time_point now() const { return clock_->now(); }
    /// The batch's time: read once per run of the batch.
    Clock::time_point now(Batch& batch) const override;

    // What the connections need (tcp::ConnectionHost).
    std::optional<std::size_t> send(const tcp::SegmentOut& segment, Batch* batch) override;
    void schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when) override;
    bool batch_holds(const Batch& batch) const override;
    void call_at_batch_end(Batch& batch, std::shared_ptr<BatchEndListener> listener) override;
    std::optional<tcp::PathMtuSearch::Learnt> path_mtu(
        const Ipv4Address& destination) const override;
    void remember_path_mtu(const Ipv4Address& destination,
                           const std::optional<tcp::PathMtuSearch::Learnt>& learnt) override;

    // Output for connections and replies.
    OutboundBuffer acquire_buffer();
    /// Sends the first `length` bytes of `buffer`, routed as `batch` (if
    /// any) says.
    void transmit(const Ipv4Address& destination, OutboundBuffer buffer, std::size_t length,
                  Batch* batch);
    std::uint16_t next_ip_id() { return ip_id_.fetch_add(1, std::memory_order_relaxed); }
    /// MSS to announce: the MTU of the route's link less 40.
    std::uint16_t advertised_mss() const override;
    /// What connections learnt of each destination's path MTU.
    PathMtuCache& path_mtus() { return path_mtus_; }
    /// What the connections' buffers may take together.
    tcp::BufferBudget& buffer_budget() override { return buffer_budget_; }
    const tcp::BufferBudget& buffer_budget() const { return buffer_budget_; }
    /// Millisecond clock for TCP timestamps, at `now`.
    std::uint32_t clock_ms(Clock::time_point now) const;

    /// Tells every connection that the path works again.
    void path_restored();

    void remove(const FlowKey& key, const tcp::Connection* connection) override;
    std::size_t connection_count() const;
    /// Drops every connection and listener (the stack is going away).
    void shutdown();

  private:
    struct Nic {
        NicId id = 0;
        std::shared_ptr<LinkQueueImpl> link;
        std::vector<Ipv4Address> addresses;
    };

    void input(std::span<const std::byte> bytes, bool from_link, Batch& batch);
    void input_icmp(const wire::Ipv4Packet& ip, const Ipv4Address& reply_from, Batch& batch);
    void input_tcp(const wire::Ipv4Packet& ip, Batch& batch);
    void send_protocol_unreachable(const wire::Ipv4Packet& ip, const Ipv4Address& from,
                                   Batch& batch);
    void send_reset_for(const wire::Ipv4Packet& ip, const wire::TcpSegment& seg, Batch& batch);
    bool is_local(const Ipv4Address& a) const;
    LinkQueueImpl* route_link() const;
    /// A source port for a dial, and the TIME-WAIT record it takes over, if any.
    struct PortChoice {
        std::uint16_t port = 0;
        std::shared_ptr<tcp::Connection> time_wait;
        tcp::Numbering numbering;
    };
    /// Under table_mutex_.
    std::optional<PortChoice> pick_port(const FlowKey& partial);
    tcp::Numbering initial_sequence(const FlowKey& key) const;
    /// What a new connection runs with.
    tcp::ConnectionSettings connection_settings() const;
    std::shared_ptr<tcp::Connection> lookup(const FlowKey& key) const;

    const StackOptions options_;
    const std::shared_ptr<tcpip::Clock> clock_;
    const Clock::time_point epoch_ = clock_->now();
    TimerWorker worker_;

    // Written under config_mutex_; the per-packet path reads only the
    // atomics and the address set.
    mutable std::shared_mutex config_mutex_;
    std::vector<Nic> nics_;
    std::optional<NicId> default_route_;
    LocalAddressSet local_addresses_;
    std::atomic<LinkQueueImpl*> route_link_{nullptr};
    std::atomic<LinkQueueImpl*> first_link_{nullptr};

    mutable std::shared_mutex table_mutex_;
    std::unordered_map<FlowKey, std::shared_ptr<tcp::Connection>, FlowKeyHash> connections_;
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<ListenerState>> listeners_;
    std::uint32_t next_ephemeral_ = 0;

    KeyedHash port_hash_;
    KeyedHash isn_hash_;
    TokenBucket icmp_errors_{1000.0, 50.0};
    std::atomic<std::uint16_t> ip_id_{0};
    PathMtuCache path_mtus_;
    tcp::BufferBudget buffer_budget_;
};

}  // namespace tcpip
