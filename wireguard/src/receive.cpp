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

void DeviceImpl::receive_batch(PacketBatch& batch, std::size_t count, ReceiveScratch& scratch) {
    scratch.to_write.clear();
    scratch.peers.clear();
    TimePoint now = this->now();

    std::uint32_t cached_index = 0;
    std::optional<IndexTable::Entry> cached;
    bool cached_is_next = false;
    ReceiveScratch::PeerEvents* events = nullptr;
    std::unique_lock<std::mutex> receive_lock;

    {
        std::shared_lock peers_lock(peers_mu_);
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

            std::uint32_t index = load_le32(datagram, TransportLayout::receiver);
            if (!cached || index != cached_index) {
                cached = indices_.lookup(index);
                cached_index = index;
                cached_is_next = false;
                if (cached && cached->keypair) {
                    std::lock_guard guard(cached->peer->keypairs_mu);
                    cached_is_next = cached->peer->slots.next == cached->keypair;
                }
            }
            if (!cached || !cached->keypair) continue;
            Keypair& keypair = *cached->keypair;
            Peer& peer = *cached->peer;
            if (!peer.running.load(std::memory_order_relaxed)) continue;
            if (now - keypair.created >= kRejectAfterTime) continue;
            std::uint64_t counter = load_le64(datagram, TransportLayout::counter);
            if (counter >= kRejectAfterMessages) continue;

            if (receive_lock.mutex() != &peer.receive_mu) {
                if (receive_lock.owns_lock()) receive_lock.unlock();
                receive_lock = std::unique_lock(peer.receive_mu);
            }
            std::span<std::uint8_t> sealed = datagram.subspan(TransportLayout::payload);
            if (!keypair.receive.open(counter, sealed)) continue;
            if (!keypair.replay.validate(counter)) continue;

            if (events == nullptr || events->peer.get() != &peer) {
                auto same = std::find_if(scratch.peers.begin(), scratch.peers.end(),
                                         [&](const auto& e) { return e.peer.get() == &peer; });
                if (same == scratch.peers.end()) {
                    scratch.peers.push_back({cached->peer, 0, nullptr, 0, false, false, false});
                    same = scratch.peers.end() - 1;
                }
                events = &*same;
            }
            events->last_source = i;
            events->rx_bytes += datagram.size();
            if (cached_is_next) events->to_confirm = cached->keypair;
            if (keypair.is_initiator && now - keypair.created >= kRekeyOnReceiveAge)
                events->rekey = true;

            std::span<std::uint8_t> plain = sealed.first(sealed.size() - kAeadTagSize);
            if (plain.empty()) {
                log_.verbose(peer.name + " - Receiving keepalive packet");
                continue;
            }
            IpView ip = inspect_ip(plain);
            if (ip.version != 4 && ip.version != 6) {
                log_.verbose("Packet with invalid IP version from " + peer.name);
                continue;
            }
            if (ip.length == 0) continue;
            Peer* const* allowed = allowed_ips_.lookup(ip.source);
            if (allowed == nullptr || *allowed != &peer) {
                log_.verbose(std::string(ip.version == 4 ? "IPv4" : "IPv6") +
                             " packet with disallowed source address from " + peer.name);
                continue;
            }
            events->data = true;
            std::span<std::uint8_t> packet = datagram.first(TransportLayout::payload + ip.length);
            scratch.to_write.emplace_back(reinterpret_cast<const std::byte*>(packet.data()),
                                          packet.size());
        }
    }
    if (receive_lock.owns_lock()) receive_lock.unlock();

    // Sessions and endpoints are settled before the packets are handed on, so
    // that whatever the packet device answers goes out on them.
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

    if (!scratch.to_write.empty()) {
        if (auto written = tun_->write(scratch.to_write, TransportLayout::payload); !written)
            log_.error("Failed to write packets to TUN device: " + written.error().text);
    }
}

}  // namespace wg
