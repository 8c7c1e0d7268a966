#include "stack_core.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "process_memory.hpp"
#include "tcp/connection.hpp"
#include "tcp/seq.hpp"
#include "wire/bytes.hpp"
#include "wire/icmp.hpp"

namespace tcpip {

StackCore::StackCore(const StackOptions& options)
    : options_(options),
      clock_(options.clock ? options.clock : std::make_shared<SteadyClock>()),
      worker_(clock_, [this](std::span<const std::byte> p) { deliver_local(p); }),
      buffer_budget_(options.buffer_budget != 0
                         ? options.buffer_budget
                         : tcp::BufferBudget::for_memory(memory_for_process())) {}

StackCore::~StackCore() = default;

std::expected<void, Error> StackCore::create_nic(NicId id, std::shared_ptr<LinkQueue> link) {
    auto impl = std::dynamic_pointer_cast<LinkQueueImpl>(link);
    if (!impl) return std::unexpected(Error{Errc::invalid_argument});
    {
        std::unique_lock lock(config_mutex_);
        for (const auto& nic : nics_) {
            if (nic.id == id) return std::unexpected(Error{Errc::duplicate_nic});
        }
        nics_.push_back(Nic{id, impl, {}});
        if (nics_.size() == 1) first_link_.store(impl.get(), std::memory_order_release);
        if (default_route_ == id) route_link_.store(impl.get(), std::memory_order_release);
    }
    impl->attach(this);
    return {};
}

std::expected<void, Error> StackCore::add_address(NicId id, Ipv4Address address) {
    std::unique_lock lock(config_mutex_);
    // The limited broadcast address belongs to every interface already.
    if (wire::is_limited_broadcast(address)) return std::unexpected(Error{Errc::duplicate_address});
    auto nic = std::find_if(nics_.begin(), nics_.end(), [&](const Nic& n) { return n.id == id; });
    if (nic == nics_.end()) return std::unexpected(Error{Errc::unknown_nic});
    const std::uint32_t word = address_word(address);
    if (local_addresses_.contains(word)) return std::unexpected(Error{Errc::duplicate_address});
    if (!local_addresses_.add(word)) return std::unexpected(Error{Errc::invalid_argument});
    nic->addresses.push_back(address);
    return {};
}

void StackCore::set_default_route(NicId id) {
    std::unique_lock lock(config_mutex_);
    default_route_ = id;
    LinkQueueImpl* link = nullptr;
    for (const auto& nic : nics_) {
        if (nic.id == id) link = nic.link.get();
    }
    route_link_.store(link, std::memory_order_release);
}

bool StackCore::is_local(const Ipv4Address& a) const {
    return local_addresses_.contains(address_word(a));
}

LinkQueueImpl* StackCore::route_link() const {
    LinkQueueImpl* link = route_link_.load(std::memory_order_acquire);
    return link != nullptr ? link : first_link_.load(std::memory_order_acquire);
}

std::uint16_t StackCore::advertised_mss() const {
    const LinkQueueImpl* link = route_link();
    const std::size_t mtu = link != nullptr ? link->mtu() : 576;
    return static_cast<std::uint16_t>(std::clamp<std::size_t>(mtu, 576, 0xffff) - 40);
}

std::uint32_t StackCore::clock_ms(Clock::time_point now) const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count());
}

std::optional<std::size_t> StackCore::send(const tcp::SegmentOut& s, Batch* batch) {
    OutboundBuffer buffer = acquire_buffer();
    if (!buffer) return std::nullopt;
    const std::span<std::byte> bytes = buffer.bytes();
    const std::span<std::byte> tcp = bytes.subspan(wire::kIpv4HeaderSize);

    wire::TcpHeaderFields f;
    f.source_port = s.local.port;
    f.destination_port = s.remote.port;
    f.seq = s.seq;
    f.ack = s.ack;
    f.flags = s.flags;
    f.window = s.window;
    const std::size_t header_length =
        s.syn_options
            ? wire::write_tcp_header(tcp, f, &*s.syn_options, nullptr)
            : wire::write_tcp_header(tcp, f, nullptr, s.timestamps ? &*s.timestamps : nullptr);
    const std::size_t length = std::min(s.payload_length(), tcp.size() - header_length);
    // The payload is summed as it is copied out of the send buffer.
    wire::Checksum payload;
    std::span<std::byte> to = tcp.subspan(header_length, length);
    for (auto piece : s.payload) {
        piece = piece.first(std::min(piece.size(), to.size()));
        payload.copy_and_add(to.first(piece.size()), piece);
        to = to.subspan(piece.size());
    }
    const std::size_t tcp_length = header_length + length;
    wire::finish_tcp_checksum(tcp.first(tcp_length), header_length, payload, s.local.address,
                              s.remote.address);
    const std::size_t total = wire::kIpv4HeaderSize + tcp_length;
    wire::write_ipv4_header(bytes, s.local.address, s.remote.address, wire::kProtoTcp,
                            static_cast<std::uint16_t>(total), next_ip_id());
    transmit(s.remote.address, std::move(buffer), total, batch);
    return length;
}

void StackCore::schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when) {
    worker_.schedule(std::move(target), when);
}

bool StackCore::batch_holds(const Batch& batch) const {
    return batch.holds_acks();
}

void StackCore::call_at_batch_end(Batch& batch, std::shared_ptr<BatchEndListener> listener) {
    batch.held_.push_back(std::move(listener));
}

std::optional<tcp::PathMtuSearch::Learnt> StackCore::path_mtu(
    const Ipv4Address& destination) const {
    return path_mtus_.find(destination);
}

void StackCore::remember_path_mtu(const Ipv4Address& destination,
                                  const std::optional<tcp::PathMtuSearch::Learnt>& learnt) {
    path_mtus_.remember(destination, learnt);
}

tcp::ConnectionSettings StackCore::connection_settings() const {
    return tcp::ConnectionSettings{
        .initial_rto = options_.initial_rto,
        .min_rto = options_.min_rto,
        .max_rto = options_.max_rto,
        .msl = options_.msl,
        .orphan_timeout = options_.orphan_timeout,
        .delayed_ack = options_.delayed_ack,
        .epoch = epoch_,
    };
}

OutboundBuffer StackCore::acquire_buffer() {
    LinkQueueImpl* link = route_link();
    if (link == nullptr) return {};
    return link->acquire();
}

void StackCore::transmit(const Ipv4Address& destination, OutboundBuffer buffer, std::size_t length,
                         Batch* batch) {
    if (is_local(destination)) {
        worker_.post_local(buffer.bytes().first(length));
        return;
    }
    if (LinkQueueImpl* link = route_link_.load(std::memory_order_acquire)) {
        link->submit(std::move(buffer), length, batch);
    }
}

void StackCore::deliver(std::span<const std::byte> packet, Batch& batch) {
    input(packet, true, batch);
}
void StackCore::deliver_local(std::span<const std::byte> packet) {
    Batch batch;
    input(packet, false, batch);
    batch.end_run();
}

StackCore::Clock::time_point StackCore::now(Batch& batch) const {
    if (!batch.time_) batch.time_ = clock_->now();
    return *batch.time_;
}

void StackCore::input(std::span<const std::byte> bytes, bool from_link, Batch& batch) {
    const auto ip = wire::Ipv4Packet::parse(bytes);
    if (!ip) return;
    // No reassembly: fragments are dropped.
    if (ip->more_fragments() || ip->fragment_offset() != 0) return;
    const Ipv4Address source = ip->source();
    const Ipv4Address destination = ip->destination();
    if (wire::is_loopback(source) || wire::is_loopback(destination)) return;
    if (wire::is_multicast(source) || wire::is_limited_broadcast(source)) return;

    bool for_us = false;
    Ipv4Address reply_from{};
    if (from_link && is_local(source)) return;
    if (is_local(destination)) {
        for_us = true;
        reply_from = destination;
    } else {
        if (!wire::is_limited_broadcast(destination) &&
            destination != Ipv4Address{{224, 0, 0, 1}}) {
            return;
        }
        // Only echo requests are answered here, from the first address.
        if (ip->protocol() != wire::kProtoIcmp || local_addresses_.empty()) return;
        std::shared_lock lock(config_mutex_);
        for (const auto& nic : nics_) {
            if (!nic.addresses.empty()) {
                reply_from = nic.addresses.front();
                break;
            }
        }
    }

    switch (ip->protocol()) {
        case wire::kProtoIcmp:
            input_icmp(*ip, reply_from, batch);
            break;
        case wire::kProtoIgmp:
            break;
        case wire::kProtoTcp:
            if (for_us) input_tcp(*ip, batch);
            break;
        default:
            if (for_us) send_protocol_unreachable(*ip, reply_from, batch);
            break;
    }
}

void StackCore::input_icmp(const wire::Ipv4Packet& ip, const Ipv4Address& reply_from,
                           Batch& batch) {
    const auto icmp = wire::IcmpMessage::parse(ip.payload());
    if (!icmp || icmp->type() != wire::kIcmpEchoRequest) return;
    OutboundBuffer buffer = acquire_buffer();
    if (!buffer || buffer.bytes().size() < ip.total_length()) return;
    const std::size_t length = wire::build_echo_reply(buffer.bytes(), ip, reply_from);
    transmit(ip.source(), std::move(buffer), length, &batch);
}

void StackCore::send_protocol_unreachable(const wire::Ipv4Packet& ip, const Ipv4Address& from,
                                          Batch& batch) {
    if (!icmp_errors_.take(now(batch))) return;
    OutboundBuffer buffer = acquire_buffer();
    if (!buffer) return;
    const std::size_t length =
        wire::build_protocol_unreachable(buffer.bytes(), ip, from, next_ip_id());
    transmit(ip.source(), std::move(buffer), length, &batch);
}

std::shared_ptr<tcp::Connection> StackCore::lookup(const FlowKey& key) const {
    std::shared_lock lock(table_mutex_);
    auto it = connections_.find(key);
    return it == connections_.end() ? nullptr : it->second;
}

void StackCore::input_tcp(const wire::Ipv4Packet& ip, Batch& batch) {
    const auto seg = wire::TcpSegment::parse(ip.payload(), ip.source(), ip.destination());
    if (!seg) return;
    const FlowKey key{address_word(ip.destination()), address_word(ip.source()),
                      seg->destination_port(), seg->source_port()};
    if (auto connection = lookup(key)) {
        connection->on_segment(*seg, batch, now(batch));
        return;
    }
    using namespace wire::tcp_flags;
    if (seg->has(syn) && !seg->has(ack) && !seg->has(rst)) {
        std::shared_ptr<tcp::Connection> accepted;
        {
            std::unique_lock lock(table_mutex_);
            auto listener = listeners_.find({key.local_address, key.local_port});
            if (listener != listeners_.end() && !connections_.contains(key)) {
                const auto numbering = initial_sequence(key);
                accepted = std::make_shared<tcp::Connection>(
                    shared_from_this(), connection_settings(), key,
                    FullAddress{1, ip.destination(), key.local_port},
                    FullAddress{1, ip.source(), key.remote_port}, numbering.iss,
                    numbering.ts_offset);
                connections_.emplace(key, accepted);
                accepted->start_passive(*seg, listener->second, batch, now(batch));
                return;
            }
        }
    }
    send_reset_for(ip, *seg, batch);
}

void StackCore::send_reset_for(const wire::Ipv4Packet& ip, const wire::TcpSegment& seg,
                               Batch& batch) {
    using namespace wire::tcp_flags;
    if (seg.has(rst)) return;
    wire::TcpHeaderFields f;
    f.source_port = seg.destination_port();
    f.destination_port = seg.source_port();
    if (seg.has(ack)) {
        f.seq = seg.ack();
        f.flags = rst;
    } else {
        f.seq = 0;
        f.ack = seg.seq() + seg.sequence_length();
        f.flags = rst | ack;
    }
    OutboundBuffer buffer = acquire_buffer();
    if (!buffer) return;
    const auto bytes = buffer.bytes();
    const auto tcp = bytes.subspan(wire::kIpv4HeaderSize);
    const std::size_t header = wire::write_tcp_header(tcp, f, nullptr, nullptr);
    wire::finish_tcp_checksum(tcp.first(header), ip.destination(), ip.source());
    const std::size_t total = wire::kIpv4HeaderSize + header;
    wire::write_ipv4_header(bytes, ip.destination(), ip.source(), wire::kProtoTcp,
                            static_cast<std::uint16_t>(total), next_ip_id());
    transmit(ip.source(), std::move(buffer), total, &batch);
}

tcp::Numbering StackCore::initial_sequence(const FlowKey& key) const {
    std::array<std::byte, 12> input{};
    wire::store_be32(input.data(), key.local_address);
    wire::store_be16(input.data() + 4, key.local_port);
    wire::store_be32(input.data() + 6, key.remote_address);
    wire::store_be16(input.data() + 10, key.remote_port);
    const std::uint64_t h = isn_hash_(input);
    // RFC 6528: a 4-microsecond clock plus a keyed hash of the connection's names.
    // The machine's clock, whatever clock the timers run on: the numbers must
    // move on between incarnations of a connection.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const std::uint32_t isn =
        static_cast<std::uint32_t>(micros / 4) + static_cast<std::uint32_t>(h);
    return {isn, static_cast<std::uint32_t>(h >> 32)};
}

auto StackCore::pick_port(const FlowKey& partial) -> std::optional<PortChoice> {
    // RFC 6056, algorithm 3 (simple hash-based), over the ephemeral range.
    // A port whose four-tuple is held only by a TIME-WAIT record that may be
    // taken over is as good as a free one: the counter moves through the
    // range, so under a burst to one destination that record is the oldest
    // one there.
    const std::uint32_t first = options_.first_ephemeral_port;
    const std::uint32_t count =
        options_.last_ephemeral_port >= first ? options_.last_ephemeral_port - first + 1 : 0;
    std::array<std::byte, 10> input{};
    wire::store_be32(input.data(), partial.local_address);
    wire::store_be32(input.data() + 4, partial.remote_address);
    wire::store_be16(input.data() + 8, partial.remote_port);
    const std::uint32_t offset = static_cast<std::uint32_t>(port_hash_(input));
    for (std::uint32_t tried = 0; tried < count; ++tried) {
        const auto port = static_cast<std::uint16_t>(first + (offset + next_ephemeral_) % count);
        ++next_ephemeral_;
        if (listeners_.contains({partial.local_address, port})) continue;
        FlowKey key = partial;
        key.local_port = port;
        const auto held = connections_.find(key);
        if (held == connections_.end()) return PortChoice{port, nullptr, initial_sequence(key)};
        const auto record = held->second->time_wait_record();
        if (!record) continue;
        if (const auto numbering = tcp::numbering_over_time_wait(*record, initial_sequence(key))) {
            return PortChoice{port, held->second, *numbering};
        }
    }
    return std::nullopt;
}

void StackCore::dial(FullAddress remote, Clock::time_point deadline, std::stop_token stop,
                     Stack::DialHandler handler, Batch& batch) {
    if (stop.stop_requested()) return handler(std::unexpected(Error{Errc::cancelled}));
    Ipv4Address local_address{};
    {
        std::shared_lock lock(config_mutex_);
        const NicId id = remote.nic != 0 ? remote.nic : default_route_.value_or(0);
        auto nic =
            std::find_if(nics_.begin(), nics_.end(), [&](const Nic& n) { return n.id == id; });
        if (nic == nics_.end()) return handler(std::unexpected(Error{Errc::unknown_nic}));
        if (nic->addresses.empty() ||
            (route_link_.load(std::memory_order_acquire) == nullptr && !is_local(remote.address))) {
            return handler(std::unexpected(Error{Errc::no_route}));
        }
        local_address = nic->addresses.front();
    }
    if (remote.port == 0) return handler(std::unexpected(Error{Errc::invalid_argument}));
    if (now(batch) >= deadline) return handler(std::unexpected(Error{Errc::timed_out}));

    std::shared_ptr<tcp::Connection> connection;
    std::shared_ptr<tcp::Connection> replaced;  // released after the lock
    {
        std::unique_lock lock(table_mutex_);
        FlowKey key{address_word(local_address), address_word(remote.address), 0, remote.port};
        auto choice = pick_port(key);
        if (!choice) return handler(std::unexpected(Error{Errc::no_ports}));
        key.local_port = choice->port;
        // Not make_shared: the timer heap's weak references to a connection
        // that has ended (a TIME-WAIT record taken over long before its own
        // deadline) then keep only the control block, not the connection.
        connection = std::shared_ptr<tcp::Connection>(
            new tcp::Connection(shared_from_this(), connection_settings(), key,
                                FullAddress{remote.nic, local_address, choice->port}, remote,
                                choice->numbering.iss, choice->numbering.ts_offset));
        if (choice->time_wait) {
            choice->time_wait->end_time_wait();
            replaced = std::exchange(connections_[key], connection);
        } else {
            connections_.emplace(key, connection);
        }
    }
    connection->start_dial(deadline, std::move(stop), std::move(handler), batch, now(batch));
}

namespace {

class ListenerHandle final : public TcpListener {
  public:
    ListenerHandle(std::weak_ptr<StackCore> core, FlowKey local,
                   std::shared_ptr<ListenerState> state)
        : core_(std::move(core)), local_(local), state_(std::move(state)) {}
    ~ListenerHandle() override { close(); }

    std::expected<std::shared_ptr<TcpConnection>, Error> accept(std::stop_token stop) override {
        return state_->pop(std::move(stop));
    }
    void close() override {
        state_->close();
        if (auto core = core_.lock()) core->stop_listening(local_);
    }

  private:
    std::weak_ptr<StackCore> core_;
    FlowKey local_;
    std::shared_ptr<ListenerState> state_;
};

}  // namespace

std::expected<std::shared_ptr<TcpListener>, Error> StackCore::listen(FullAddress local) {
    {
        std::shared_lock lock(config_mutex_);
        if (!is_local(local.address)) return std::unexpected(Error{Errc::invalid_argument});
    }
    FlowKey key{address_word(local.address), 0, local.port, 0};
    auto state = std::make_shared<ListenerState>();
    {
        std::unique_lock lock(table_mutex_);
        if (local.port == 0 || listeners_.contains({key.local_address, key.local_port})) {
            return std::unexpected(Error{Errc::invalid_argument});
        }
        listeners_.emplace(std::pair{key.local_address, key.local_port}, state);
    }
    return std::make_shared<ListenerHandle>(weak_from_this(), key, state);
}

void StackCore::stop_listening(const FlowKey& local) {
    std::unique_lock lock(table_mutex_);
    listeners_.erase({local.local_address, local.local_port});
}

void StackCore::path_restored() {
    std::vector<std::shared_ptr<tcp::Connection>> all;
    {
        std::shared_lock lock(table_mutex_);
        all.reserve(connections_.size());
        for (const auto& [key, c] : connections_) all.push_back(c);
    }
    for (const auto& c : all) c->on_path_restored(now());
}

void StackCore::remove(const FlowKey& key, const tcp::Connection* connection) {
    std::shared_ptr<tcp::Connection> keep;  // released after the lock
    std::unique_lock lock(table_mutex_);
    auto it = connections_.find(key);
    if (it != connections_.end() && it->second.get() == connection) {
        keep = std::move(it->second);
        connections_.erase(it);
    }
}

std::size_t StackCore::connection_count() const {
    std::shared_lock lock(table_mutex_);
    return connections_.size();
}

void StackCore::shutdown() {
    std::vector<std::shared_ptr<tcp::Connection>> all;
    std::vector<std::shared_ptr<ListenerState>> listeners;
    {
        std::unique_lock lock(table_mutex_);
        for (auto& [key, c] : connections_) all.push_back(std::move(c));
        for (auto& [key, l] : listeners_) listeners.push_back(std::move(l));
        connections_.clear();
        listeners_.clear();
    }
    for (auto& l : listeners) l->close();
    for (auto& c : all) c->abandon();
    std::vector<std::shared_ptr<LinkQueueImpl>> links;
    {
        std::unique_lock lock(config_mutex_);
        for (auto& nic : nics_) links.push_back(nic.link);
    }
    for (auto& link : links) link->detach();
}

}  // namespace tcpip
