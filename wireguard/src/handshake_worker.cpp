// The handshake thread: checks the macs of initiations and responses (and
// answers with a cookie reply when under load), answers initiations, takes
// responses and cookie replies, and installs the resulting key pairs.
#include "handshake_worker.hpp"

#include "messages.hpp"
#include "peer_name.hpp"
#include "timers.hpp"
#include "uapi_text.hpp"

namespace wg {
namespace {

std::string source_text(const std::shared_ptr<Endpoint>& from) {
    return from ? from->dst_to_string() : std::string("unknown");
}

}  // namespace

HandshakeWorker::HandshakeWorker(LocalIdentity& identity, const PeerTable& peers,
                                 IndexTable& indices, Bind& bind, Sender& sender,
                                 PeerSessions& sessions, const Logger& log,
                                 const EngineClock& clock)
    : identity_(identity),
      peers_(peers),
      indices_(indices),
      bind_(bind),
      sender_(sender),
      sessions_(sessions),
      log_(log),
      clock_(clock) {}

void HandshakeWorker::run(std::stop_token stop) {
    log_.verbose("Routine: handshake worker 1 - started");
    while (auto message = queue_.pop(stop)) handle_handshake(*message);
    log_.verbose("Routine: handshake worker 1 - stopped");
}

void HandshakeWorker::handle_queued() {
    std::stop_source drained;
    drained.request_stop();
    while (auto message = queue_.pop(drained.get_token())) handle_handshake(*message);
}

void HandshakeWorker::handle_handshake(const HandshakeMessage& message) {
    switch (static_cast<MessageType>(message.bytes[0])) {
        case MessageType::initiation:
            handle_initiation(message);
            break;
        case MessageType::response:
            handle_response(message);
            break;
        case MessageType::cookie_reply:
            handle_cookie_reply(message);
            break;
        default:
            break;
    }
}

bool HandshakeWorker::macs_acceptable(const HandshakeMessage& message, std::uint32_t sender_index) {
    if (!identity_.cookie_checker.check_mac1(message.view())) {
        log_.verbose("Received packet with invalid mac1");
        return false;
    }
    if (queue_.size() < HandshakeQueue::kUnderLoad || !message.from) return true;
    TimePoint now = clock_.now();
    std::vector<std::uint8_t> source = message.from->dst_to_bytes();
    if (identity_.cookie_checker.check_mac2(message.view(), source, now)) return true;
    std::array<std::uint8_t, CookieReplyLayout::size> reply{};
    if (identity_.cookie_checker.create_reply(message.view(), sender_index, source, now, reply)) {
        log_.verbose("Sending cookie response for denied handshake message for " +
                     message.from->dst_to_string());
        std::array<std::span<const std::byte>, 1> datagrams{
            std::as_bytes(std::span<const std::uint8_t>(reply))};
        (void)bind_.send(datagrams, *message.from);
    }
    return false;
}

void HandshakeWorker::handle_initiation(const HandshakeMessage& message) {
    if (!macs_acceptable(message, load_le32(message.view(), InitiationLayout::sender))) return;
    TimePoint now = clock_.now();
    std::shared_ptr<Peer> peer = initiating_peer(message, now);
    if (!peer || !peer->running.load()) return;

    timers::any_authenticated_packet_traversal(*peer);
    timers::any_authenticated_packet_received(*peer);
    peer->rx_bytes.fetch_add(message.size, std::memory_order_relaxed);
    if (message.from) peer->set_endpoint(message.from);
    log_.verbose(peer->name + " - Received handshake initiation");
    send_response(peer, now);
}

std::shared_ptr<Peer> HandshakeWorker::initiating_peer(const HandshakeMessage& message,
                                                       TimePoint now) {
    std::shared_ptr<Peer> peer;
    std::expected<Handshake*, HandshakeError> consumed;
    {
        std::shared_lock identity_lock(identity_.mu);
        if (!identity_.present) return nullptr;
        consumed = consume_initiation(
            identity_.keys, message.view(),
            [&](const PublicKey& key) -> Handshake* {
                std::shared_lock lock(peers_.mu);
                auto it = peers_.by_key.find(key);
                if (it == peers_.by_key.end()) return nullptr;
                peer = it->second;
                return &peer->handshake;
            },
            now);
    }
    if (consumed) return peer;
    if (peer && consumed.error() == HandshakeError::replay)
        log_.verbose(peer->name + " - ConsumeMessageInitiation: handshake replay @ " +
                     to_hex(tai64n_now()));
    else if (peer && consumed.error() == HandshakeError::flood)
        log_.verbose(peer->name + " - ConsumeMessageInitiation: handshake flood");
    else
        log_.verbose("Received invalid initiation message from " + source_text(message.from));
    return nullptr;
}

void HandshakeWorker::send_response(const std::shared_ptr<Peer>& peer, TimePoint now) {
    log_.verbose(peer->name + " - Sending handshake response");
    std::uint32_t index = indices_.insert_handshake(peer);
    std::uint32_t old_index = 0;
    {
        std::lock_guard guard(peer->keypairs_mu);
        old_index = std::exchange(peer->handshake_index, index);
    }
    if (old_index != 0) indices_.remove(old_index);
    std::array<std::uint8_t, ResponseLayout::size> response{};
    auto created = index == 0 ? std::unexpected(HandshakeError::no_randomness)
                              : peer->handshake.create_response(index, response);
    if (!created) {
        log_.error(peer->name + " - Failed to create response message: " +
                   std::string(describe(created.error())));
        return;
    }
    peer->cookies.add_macs(response, now);
    auto keypair = peer->handshake.derive_keypair(now);
    if (!keypair) {
        log_.error(peer->name +
                   " - Failed to derive keypair: " + std::string(describe(keypair.error())));
        return;
    }
    sessions_.install_keypair(*peer, *keypair);
    timers::session_derived(*peer);
    timers::any_authenticated_packet_traversal(*peer);
    timers::any_authenticated_packet_sent(*peer);
    sender_.send_handshake_bytes(*peer, response, "response");
}

void HandshakeWorker::handle_response(const HandshakeMessage& message) {
    if (!macs_acceptable(message, load_le32(message.view(), ResponseLayout::sender))) return;
    auto entry = indices_.lookup(load_le32(message.view(), ResponseLayout::receiver));
    if (!entry || entry->keypair || !entry->peer->running.load()) {
        log_.verbose("Received invalid response message from " + source_text(message.from));
        return;
    }
    Peer& peer = *entry->peer;
    if (auto consumed = peer.handshake.consume_response(message.view()); !consumed) {
        log_.verbose("Received invalid response message from " + source_text(message.from));
        return;
    }
    log_.verbose(peer.name + " - Received handshake response");
    timers::any_authenticated_packet_traversal(peer);
    timers::any_authenticated_packet_received(peer);
    peer.rx_bytes.fetch_add(message.size, std::memory_order_relaxed);
    if (message.from) peer.set_endpoint(message.from);

    auto keypair = peer.handshake.derive_keypair(clock_.now());
    if (!keypair) {
        log_.error(peer.name +
                   " - Failed to derive keypair: " + std::string(describe(keypair.error())));
        return;
    }
    sessions_.install_keypair(peer, *keypair);
    timers::session_derived(peer);
    timers::handshake_complete(peer);
    sender_.send_keepalive(peer);  // sends what waited, or confirms the session to the responder
}

void HandshakeWorker::handle_cookie_reply(const HandshakeMessage& message) {
    log_.verbose("Receiving cookie response from " + source_text(message.from));
    auto entry = indices_.lookup(load_le32(message.view(), CookieReplyLayout::receiver));
    if (!entry) return;
    if (!entry->peer->cookies.consume_reply(message.view(), clock_.now()))
        log_.verbose("Could not decrypt invalid cookie response");
}

}  // namespace wg
