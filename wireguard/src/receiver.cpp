// The receive side for data: a receive thread's loop takes batches of
// datagrams, each sorted by type (handshake messages go to the handshake
// thread); data packets are opened in place, checked against the replay
// window and the peer's allowed prefixes, and handed to the packet device in
// one call per batch.
#include "receiver.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "messages.hpp"
#include "timers.hpp"

namespace wg {
namespace {

constexpr int kMaxReceiveFailures = 10;
constexpr auto kReceiveRetryPause = std::chrono::milliseconds(1000) / 3;

/// Sleeps for `pause` unless `stop` is requested first.
void pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, pause, [] { return false; });
}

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
struct Receiver::Run {
    std::uint32_t index = 0;                 ///< the receiver index looked up last
    std::optional<IndexTable::Entry> entry;  ///< what it names, if anything
    bool entry_is_next = false;              ///< its key pair is the peer's unconfirmed next one
    Scratch::PeerEvents* events = nullptr;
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
    Scratch::PeerEvents& peer_events(std::vector<Scratch::PeerEvents>& peers) {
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

Receiver::Receiver(TunDevice& tun, Bind& bind, const PeerTable& peers, const IndexTable& indices,
                   HandshakeQueue& handshakes, Sender& sender, PeerSessions& sessions,
                   const Logger& log, const EngineClock& clock)
    : tun_(tun),
      bind_(bind),
      peers_(peers),
      indices_(indices),
      handshakes_(handshakes),
      sender_(sender),
      sessions_(sessions),
      log_(log),
      clock_(clock) {}

void Receiver::run(std::stop_token stop, const ReceiveFunc& receive) {
    log_.verbose("Routine: receive incoming Open - started");
    std::size_t batch_size = std::max<std::size_t>(1, bind_.batch_size());
    PacketBatch buffers(batch_size, kPacketBufferSize, kPacketBufferSize);
    Scratch scratch(batch_size, tun_.open_writer());
    // With a lending device this thread also sends what the packets it hands
    // over make the device queue (acknowledgements, more data), with no
    // hand-off to the reader.
    std::optional<Sender::LendScratch> replies;
    if (tun_.lends()) replies.emplace(tun_.batch_size());
    // Before this thread sleeps, the device lets go of what it held back
    // over the datagrams received since it last slept (one acknowledgement
    // per stream for the whole burst rather than one per receive).
    const BeforeWaiting flush_written = [&] {
        (void)scratch.writer->flush();
        if (replies) sender_.send_lent(*replies);
    };
    int failures = 0;
    while (!stop.stop_requested()) {
        auto received = receive(buffers.spans, buffers.sizes, buffers.endpoints, flush_written);
        if (!received) {
            if (received.error().kind == Error::Kind::closed) break;
            log_.verbose("Failed to receive Open packet: " + received.error().text);
            if (received.error().kind == Error::Kind::permanent) break;
            if (++failures > kMaxReceiveFailures) break;
            pause_for(stop,
                      std::chrono::duration_cast<std::chrono::milliseconds>(kReceiveRetryPause));
            continue;
        }
        failures = 0;
        receive_batch(buffers, *received, scratch);
        if (replies) sender_.send_lent(*replies);
    }
    flush_written();
    log_.verbose("Routine: receive incoming Open - stopped");
}

void Receiver::receive_batch(PacketBatch& batch, std::size_t count, Scratch& scratch) {
    scratch.to_write.clear();
    scratch.peers.clear();
    TimePoint now = clock_.now();
    {
        std::shared_lock peers_lock(peers_.mu);
        Run run;
        for (std::size_t i = 0; i < count; ++i) {
            std::span<std::uint8_t> datagram = batch.buffer(i).first(batch.sizes[i]);
            auto type = classify_message(datagram);
            if (!type) {
                log_.verbose("Received message with unknown type");
                continue;
            }
            if (*type != MessageType::transport) {
                handshakes_.push(datagram, batch.endpoints[i]);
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

void Receiver::receive_transport(std::span<std::uint8_t> datagram, std::size_t slot, TimePoint now,
                                 Run& run, Scratch& scratch) {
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

    Scratch::PeerEvents& events = run.peer_events(scratch.peers);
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

std::size_t Receiver::deliverable_length(const Peer& peer,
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
    Peer* const* allowed = peers_.allowed_ips.lookup(ip.source);
    if (allowed == nullptr || *allowed != &peer) {
        log_.verbose(std::string(ip.version == 4 ? "IPv4" : "IPv6") +
                     " packet with disallowed source address from " + peer.name);
        return 0;
    }
    return ip.length;
}

// Sessions and endpoints are settled before the packets are handed on, so
// that whatever the packet device answers goes out on them.
void Receiver::settle_received_peers(PacketBatch& batch, Scratch& scratch) {
    for (auto& e : scratch.peers) {
        Peer& peer = *e.peer;
        if (auto& source = batch.endpoints[e.last_source]) peer.set_endpoint(source);
        peer.rx_bytes.fetch_add(e.rx_bytes, std::memory_order_relaxed);
        timers::any_authenticated_packet_received(peer);
        timers::any_authenticated_packet_traversal(peer);
        if (e.data) timers::data_received(peer);
        if (e.to_confirm && sessions_.confirm_keypair(peer, e.to_confirm)) {
            timers::handshake_complete(peer);
            sender_.send_staged(peer);
        }
        if (e.rekey) sender_.initiate_handshake(peer, false);
    }
    scratch.peers.clear();
}

}  // namespace wg
