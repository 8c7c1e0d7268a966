// The receive side for data: a batch of datagrams is sorted by type
// (handshake messages go to the handshake thread), data packets are opened in
// place, checked against the replay window and the peer's allowed prefixes,
// and handed to the packet device in one call per batch.
#include <algorithm>

#include "device.hpp"
#include "messages.hpp"
#include "timers.hpp"

namespace wg {
namespace {

std::uint16_t load_be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

struct IpView {
    std::size_t length = 0;                ///< the packet's own length (0: not a valid packet)
    std::span<const std::uint8_t> source;  ///< 4 or 16 bytes
    int version = 0;
};

IpView inspect_ip(std::span<const std::uint8_t> plain) {
    IpView view;
    view.version = plain[0] >> 4;
    if (view.version == 4 && plain.size() >= 20) {
        std::size_t length = load_be16(plain, 2);
        if (length >= 20 && length <= plain.size()) {
            view.length = length;
            view.source = plain.subspan(12, 4);
        }
    } else if (view.version == 6 && plain.size() >= 40) {
        std::size_t length = 40 + std::size_t{load_be16(plain, 4)};
        if (length <= plain.size()) {
            view.length = length;
            view.source = plain.subspan(8, 16);
        }
    }
    return view;
}

}  // namespace

/// What a batch has looked up and locked so far. A session's datagrams
/// mostly come in runs, and a run shares one index lookup, one hold of its
/// peer's receive lock and one search for its peer's events.
struct DeviceImpl::ReceiveRun {
    std::uint32_t index = 0;                 ///< the receiver index looked up last
    std::optional<IndexTable::Entry> entry;  ///< what it names, if anything
    bool entry_is_next = false;              ///< its key pair is the peer's unconfirmed next one
    ReceiveScratch::PeerEvents* events = nullptr;
    std::unique_lock<std::mutex> receive_lock;

    /// Looks `receiver` up unless it was the last one; true if it names a key pair.
    bool look_up(std::uint32_t receiver, const IndexTable& indices) {
        if (!entry || receiver != index) {
            entry = indices.lookup(receiver);
            index = receiver;
            entry_is_next = false;
            if (entry && entry->keypair) {
                std::lock_guard guard(entry->peer->keypairs_mu);
                entry_is_next = entry->peer->slots.next == entry->keypair;
            }
        }
        return entry && entry->keypair;
    }

    /// Holds `peer`'s receive lock, letting go of the previous peer's.
    void lock_receive(Peer& peer) {
        if (receive_lock.mutex() == &peer.receive_mu) return;
        if (receive_lock.owns_lock()) receive_lock.unlock();
        receive_lock = std::unique_lock(peer.receive_mu);
    }

    /// The events of the entry's peer, added to `peers` on its first datagram
    /// of the batch (`peers` has room for one per datagram: no reallocation).
    ReceiveScratch::PeerEvents& peer_events(std::vector<ReceiveScratch::PeerEvents>& peers) {
        if (events != nullptr && events->peer == entry->peer) return *events;
        auto same = std::find_if(peers.begin(), peers.end(),
                                 [&](const auto& e) { return e.peer == entry->peer; });
        if (same == peers.end()) {
            peers.push_back({entry->peer, 0, nullptr, 0, false, false, false});
            same = peers.end() - 1;
        }
        events = &*same;
        return *events;
    }
};

void DeviceImpl::receive_batch(PacketBatch& batch, std::size_t count, ReceiveScratch& scratch) {
    scratch.to_write.clear();
    scratch.peers.clear();
    TimePoint now = this->now();
    {
        std::shared_lock peers_lock(peers_mu_);
        ReceiveRun run;
        for (std::size_t i = 0; i < count; ++i) {
            std::span<std::uint8_t> datagram = batch.buffer(i).first(batch.sizes[i]);
            auto type = classify_message(datagram);
            if (!type) {
                log_.verbose("Received message with unknown type");
                continue;
            }
            if (*type != MessageType::transport) {
                handshake_queue_.push(datagram, batch.endpoints[i]);
                continue;
            }
            receive_transport(datagram, i, now, run, scratch);
        }
    }
    settle_received_peers(batch, scratch);
    if (!scratch.to_write.empty()) {
        if (auto written = scratch.writer->write(scratch.to_write, TransportLayout::payload);
            !written)
            log_.error("Failed to write packets to TUN device: " + written.error().text);
    }
}

void DeviceImpl::receive_transport(std::span<std::uint8_t> datagram, std::size_t slot,
                                   TimePoint now, ReceiveRun& run, ReceiveScratch& scratch) {
    if (!run.look_up(load_le32(datagram, TransportLayout::receiver), indices_)) return;
    Keypair& keypair = *run.entry->keypair;
    Peer& peer = *run.entry->peer;
    if (!peer.running.load(std::memory_order_relaxed)) return;
    if (now - keypair.created >= kRejectAfterTime) return;
    std::uint64_t counter = load_le64(datagram, TransportLayout::counter);
    if (counter >= kRejectAfterMessages) return;

    run.lock_receive(peer);
    std::span<std::uint8_t> sealed = datagram.subspan(TransportLayout::payload);
    if (!keypair.receive.open(counter, sealed)) return;
    if (!keypair.replay.validate(counter)) return;

    ReceiveScratch::PeerEvents& events = run.peer_events(scratch.peers);
    events.last_source = slot;
    events.rx_bytes += datagram.size();
    if (run.entry_is_next) events.to_confirm = run.entry->keypair;
    if (keypair.is_initiator && now - keypair.created >= kRekeyOnReceiveAge) events.rekey = true;

    std::size_t length = deliverable_length(peer, sealed.first(sealed.size() - kAeadTagSize));
    if (length == 0) return;
    events.data = true;
    std::span<std::uint8_t> packet = datagram.first(TransportLayout::payload + length);
    scratch.to_write.emplace_back(reinterpret_cast<const std::byte*>(packet.data()), packet.size());
}

std::size_t DeviceImpl::deliverable_length(const Peer& peer,
                                           std::span<const std::uint8_t> plain) const {
    if (plain.empty()) {
        log_.verbose(peer.name + " - Receiving keepalive packet");
        return 0;
    }
    IpView ip = inspect_ip(plain);
    if (ip.version != 4 && ip.version != 6) {
        log_.verbose("Packet with invalid IP version from " + peer.name);
        return 0;
    }
    if (ip.length == 0) return 0;
    Peer* const* allowed = allowed_ips_.lookup(ip.source);
    if (allowed == nullptr || *allowed != &peer) {
        log_.verbose(std::string(ip.version == 4 ? "IPv4" : "IPv6") +
                     " packet with disallowed source address from " + peer.name);
        return 0;
    }
    return ip.length;
}

// Sessions and endpoints are settled before the packets are handed on, so
// that whatever the packet device answers goes out on them.
void DeviceImpl::settle_received_peers(PacketBatch& batch, ReceiveScratch& scratch) {
    for (auto& e : scratch.peers) {
        Peer& peer = *e.peer;
        if (auto& source = batch.endpoints[e.last_source]) peer.set_endpoint(source);
        peer.rx_bytes.fetch_add(e.rx_bytes, std::memory_order_relaxed);
        timers::any_authenticated_packet_received(peer);
        timers::any_authenticated_packet_traversal(peer);
        if (e.data) timers::data_received(peer);
        if (e.to_confirm && confirm_keypair(peer, e.to_confirm)) {
            timers::handshake_complete(peer);
            send_staged(peer);
        }
        if (e.rekey) initiate_handshake(peer, false);
    }
    scratch.peers.clear();
}

}  // namespace wg
