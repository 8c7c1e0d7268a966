// The send side: the packet-device reader (read a batch, route each packet
// by destination through the allowed prefixes, seal in place, one transport
// call per peer and batch), keepalives, staged packets and initiations.
#include "sender.hpp"

#include <algorithm>

#include "messages.hpp"
#include "packet_batch.hpp"
#include "timers.hpp"

namespace wg {
namespace {

std::span<const std::uint8_t> destination_of(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return {};
    switch (packet[0] >> 4) {
        case 4:
            if (packet.size() >= 20) return packet.subspan(16, 4);
            break;
        case 6:
            if (packet.size() >= 40) return packet.subspan(24, 16);
            break;
        default:
            break;
    }
    return {};
}

std::span<const std::byte> as_datagram(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
}

}  // namespace

Sender::Sender(TunDevice& tun, Bind& bind, const PeerTable& peers, IndexTable& indices,
               const Logger& log, const EngineClock& clock)
    : tun_(tun), bind_(bind), peers_(peers), indices_(indices), log_(log), clock_(clock) {
    if (auto mtu = tun_.mtu(); mtu && *mtu > 0)
        mtu_ = std::min<std::size_t>(static_cast<std::size_t>(*mtu), kMaxPacket);
    if (tun_.lends()) waiting_scratch_.emplace(tun_.batch_size());
}

std::optional<Error> Sender::read_packets(std::stop_token stop) {
    log_.verbose("Routine: TUN reader - started");
    const std::size_t batch_size = std::max<std::size_t>(1, tun_.batch_size());
    // A lending device hands out its own buffers, already with the room
    // sealing needs; any other fills the reader's.
    std::optional<Error> failed =
        tun_.lends() ? lending_reader(stop, batch_size) : copying_reader(stop, batch_size);
    if (failed && failed->kind != Error::Kind::closed)
        log_.error("Failed to read packet from TUN device: " + failed->text);
    log_.verbose("Routine: TUN reader - stopped");
    return failed;
}

std::optional<Error> Sender::copying_reader(std::stop_token stop, std::size_t batch_size) {
    PacketBatch batch(batch_size, kPacketBufferSize, kHeaderRoom + kMaxPacket);
    std::vector<std::span<std::uint8_t>> buffers(batch_size);
    Scratch scratch;
    scratch.datagrams.reserve(batch_size);
    while (!stop.stop_requested()) {
        auto read = tun_.read(batch.spans, batch.sizes, kHeaderRoom);
        if (!read) return read.error();
        const std::size_t count = std::min(*read, batch_size);
        for (std::size_t i = 0; i < count; ++i) buffers[i] = batch.buffer(i);
        read_batch(std::span(buffers).first(count), batch.sizes, scratch);
    }
    return std::nullopt;
}

std::optional<Error> Sender::lending_reader(std::stop_token stop, std::size_t batch_size) {
    LendScratch scratch(batch_size);
    while (!stop.stop_requested()) {
        if (auto ready = tun_.wait_lendable(); !ready) return ready.error();
        send_lent(scratch);
    }
    return std::nullopt;
}

void Sender::send_lent(LendScratch& scratch) {
    std::lock_guard guard(outbound_mu_);
    for (;;) {
        auto lent = tun_.lend(scratch.lent, scratch.sizes);
        if (!lent || *lent == 0) return;
        const std::size_t count = std::min(*lent, scratch.lent.size());
        for (std::size_t i = 0; i < count; ++i) {
            scratch.buffers[i] = {reinterpret_cast<std::uint8_t*>(scratch.lent[i].data()),
                                  scratch.lent[i].size()};
        }
        read_batch(std::span(scratch.buffers).first(count), scratch.sizes, scratch.send);
        tun_.give_back();
        if (count < scratch.lent.size()) return;
    }
}

void Sender::send_waiting() {
    if (waiting_scratch_) send_lent(*waiting_scratch_);
}

void Sender::read_batch(std::span<const std::span<std::uint8_t>> buffers,
                        std::span<const std::size_t> sizes, Scratch& scratch) {
    std::shared_lock lock(peers_.mu);
    scratch.used = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        std::size_t size = std::min(sizes[i], kMaxPacket);
        if (size == 0) continue;
        std::span<std::uint8_t> buffer = buffers[i];
        auto destination = destination_of(buffer.subspan(kHeaderRoom, size));
        Peer* const* found = peers_.allowed_ips.lookup(destination);
        if (found == nullptr) continue;
        Peer* peer = *found;
        auto group =
            std::find_if(scratch.groups.begin(),
                         scratch.groups.begin() + static_cast<std::ptrdiff_t>(scratch.used),
                         [&](const Scratch::Group& g) { return g.peer == peer; });
        if (group == scratch.groups.begin() + static_cast<std::ptrdiff_t>(scratch.used)) {
            if (scratch.used == scratch.groups.size()) scratch.groups.emplace_back();
            group = scratch.groups.begin() + static_cast<std::ptrdiff_t>(scratch.used++);
            group->peer = peer;
            group->packets.clear();
            group->sizes.clear();
        }
        group->packets.push_back(buffer);
        group->sizes.push_back(size);
    }
    for (std::size_t g = 0; g < scratch.used; ++g) {
        auto& group = scratch.groups[g];
        Peer& peer = *group.peer;
        if (!peer.running.load()) continue;
        if (seal_and_send(peer, group.packets, group.sizes, scratch.datagrams)) continue;
        for (std::size_t i = 0; i < group.packets.size(); ++i)
            peer.stage(group.packets[i].subspan(kHeaderRoom, group.sizes[i]));
        send_staged(peer);
    }
}

bool Sender::seal_and_send(Peer& peer, std::span<const std::span<std::uint8_t>> packets,
                           std::span<const std::size_t> plain_sizes,
                           std::vector<std::span<const std::byte>>& datagrams) {
    std::shared_ptr<Keypair> keypair = peer.current_keypair();
    if (!keypair || packets.empty()) return false;
    TimePoint now = clock_.now();
    if (now - keypair->created >= kRejectAfterTime) return false;

    std::uint64_t first = keypair->send_counter.fetch_add(packets.size());
    if (first >= kRejectAfterMessages || kRejectAfterMessages - first < packets.size())
        return false;

    datagrams.clear();
    bool data = false;
    std::uint64_t bytes = 0;
    {
        std::lock_guard guard(peer.send_mu);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            std::span<std::uint8_t> buffer = packets[i];
            std::size_t plain = plain_sizes[i];
            std::size_t padded = plain;
            if (plain > 0 && plain < mtu_) padded = std::min((plain + 15) & ~std::size_t{15}, mtu_);
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderRoom + plain),
                      buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderRoom + padded), 0);
            std::uint64_t counter = first + i;
            if (!keypair->send.seal(counter, buffer.subspan(kHeaderRoom), padded)) continue;
            write_transport_header(buffer, keypair->remote_index, counter);
            std::size_t total = kHeaderRoom + padded + kAeadTagSize;
            datagrams.push_back(as_datagram(buffer.first(total)));
            bytes += total;
            if (plain == 0)
                log_.verbose(peer.name + " - Sending keepalive packet");
            else
                data = true;
        }
    }
    if (datagrams.empty()) return true;

    auto endpoint = peer.endpoint();
    if (!endpoint) {
        log_.error(peer.name + " - Failed to send data packet: no known endpoint for peer");
    } else if (auto sent = bind_.send(datagrams, *endpoint); !sent) {
        log_.error(peer.name + " - Failed to send data packet: " + sent.error().text);
    } else {
        peer.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    timers::any_authenticated_packet_traversal(peer);
    timers::any_authenticated_packet_sent(peer);
    if (data) timers::data_sent(peer);

    if (keypair->is_initiator && (now - keypair->created >= kRekeyAfterTime ||
                                  first + packets.size() >= kRekeyAfterMessages))
        initiate_handshake(peer, false);
    return true;
}

void Sender::send_keepalive(Peer& peer) {
    if (!peer.running.load()) return;
    if (!peer.has_staged()) peer.stage({});
    send_staged(peer);
}

void Sender::send_staged(Peer& peer) {
    if (!peer.running.load()) return;
    auto staged = peer.take_staged();
    if (staged.empty()) return;
    std::vector<std::span<std::uint8_t>> packets;
    std::vector<std::size_t> sizes;
    packets.reserve(staged.size());
    sizes.reserve(staged.size());
    for (auto& packet : staged) {
        sizes.push_back(packet.size() - kHeaderRoom);
        packet.resize(packet.size() + 16 + kAeadTagSize);
        packets.emplace_back(packet);
    }
    std::vector<std::span<const std::byte>> datagrams;
    datagrams.reserve(staged.size());
    if (seal_and_send(peer, packets, sizes, datagrams)) return;

    // No session: keep the packets (ahead of any staged meanwhile) and start one.
    {
        std::lock_guard guard(peer.staged_mu);
        for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
            if (peer.staged.size() >= kMaxStagedPackets) break;
            it->resize(it->size() - 16 - kAeadTagSize);
            peer.staged.push_front(std::move(*it));
        }
    }
    initiate_handshake(peer, false);
}

void Sender::initiate_handshake(Peer& peer, bool retry) {
    if (!peer.running.load()) return;
    TimePoint now = clock_.now();
    // One initiation per retry interval, also when the timer, the packet
    // device and the receive path start one at the same moment.
    std::int64_t last = peer.last_initiation_sent.load();
    do {
        if (last != 0 && now - from_ticks(last) < kRekeyTimeout) return;
    } while (!peer.last_initiation_sent.compare_exchange_weak(last, to_ticks(now)));
    if (!retry) peer.timers.handshake_attempts.store(0);

    log_.verbose(peer.name + " - Sending handshake initiation");
    std::uint32_t index = indices_.insert_handshake(peer.shared_from_this());
    std::uint32_t old_index = 0;
    {
        std::lock_guard guard(peer.keypairs_mu);
        old_index = std::exchange(peer.handshake_index, index);
    }
    if (old_index != 0) indices_.remove(old_index);

    std::array<std::uint8_t, InitiationLayout::size> message{};
    auto created = index == 0 ? std::unexpected(HandshakeError::no_randomness)
                              : peer.handshake.create_initiation(index, message);
    if (!created) {
        log_.error(peer.name + " - Failed to create initiation message: " +
                   std::string(describe(created.error())));
        return;
    }
    peer.cookies.add_macs(message, now);
    timers::any_authenticated_packet_traversal(peer);
    timers::any_authenticated_packet_sent(peer);
    send_handshake_bytes(peer, message, "initiation");
    timers::handshake_initiated(peer);
}

void Sender::send_handshake_bytes(Peer& peer, std::span<const std::uint8_t> bytes,
                                  std::string_view what) {
    auto endpoint = peer.endpoint();
    if (!endpoint) {
        log_.error(peer.name + " - Failed to send handshake " + std::string(what) +
                   ": no known endpoint for peer");
        return;
    }
    std::array<std::span<const std::byte>, 1> datagrams{as_datagram(bytes)};
    if (auto sent = bind_.send(datagrams, *endpoint); !sent) {
        log_.error(peer.name + " - Failed to send handshake " + std::string(what) + ": " +
                   sent.error().text);
        return;
    }
    peer.tx_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
}

}  // namespace wg
