#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "handshake_queue.hpp"
#include "index_table.hpp"
#include "local_identity.hpp"
#include "peer.hpp"
#include "peer_sessions.hpp"
#include "peer_table.hpp"
#include "sender.hpp"
#include "wg/bind.hpp"
#include "wg/engine_clock.hpp"
#include "wg/logger.hpp"

namespace wg {

/// The handshake messages: checks the macs of initiations and responses
/// (and answers with a cookie reply when under load), answers initiations,
/// takes responses and cookie replies, and installs the resulting key pairs.
///
/// Owns the queue the receive threads hand handshake messages to. Borrows
/// the identity (read; its cookie checker), the peer table (read), the
/// index table, the bind (cookie replies), the sender (responses, the first
/// packets of a new session), the sessions (key pairs), the logger and the
/// clock.
class HandshakeWorker {
  public:
    HandshakeWorker(LocalIdentity& identity, const PeerTable& peers, IndexTable& indices,
                    Bind& bind, Sender& sender, PeerSessions& sessions, const Logger& log,
                    const EngineClock& clock);

    HandshakeQueue& queue() { return queue_; }
    /// The handshake thread: handles queued messages until `stop`.
    void run(std::stop_token stop);
    /// Handles every queued message on the caller's thread, without waiting.
    void handle_queued();

  private:
    void handle_handshake(const HandshakeMessage& message);
    bool macs_acceptable(const HandshakeMessage& message, std::uint32_t sender_index);
    void handle_initiation(const HandshakeMessage& message);
    /// The peer whose handshake an initiation advanced, or null (logged) if
    /// none takes it: no identity, unknown key, replay, flood, or bad bytes.
    std::shared_ptr<Peer> initiating_peer(const HandshakeMessage& message, TimePoint now);
    /// Answers `peer`'s initiation: a fresh index, the response, and the
    /// responder's key pair installed as the peer's next.
    void send_response(const std::shared_ptr<Peer>& peer, TimePoint now);
    void handle_response(const HandshakeMessage& message);
    void handle_cookie_reply(const HandshakeMessage& message);

    HandshakeQueue queue_;
    LocalIdentity& identity_;
    const PeerTable& peers_;
    IndexTable& indices_;
    Bind& bind_;
    Sender& sender_;
    PeerSessions& sessions_;
    const Logger& log_;
    const EngineClock& clock_;
};

}  // namespace wg
