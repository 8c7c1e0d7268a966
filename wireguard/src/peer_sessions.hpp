#pragma once

#include <memory>

#include "index_table.hpp"
#include "keypair.hpp"
#include "peer.hpp"
#include "wg/logger.hpp"

namespace wg {

/// A peer's running state and key pair slots, kept in step with the index
/// table: every key pair and handshake a peer holds has its entry there,
/// and loses it when the peer lets go of it.
///
/// Owns nothing; borrows the index table and the logger.
class PeerSessions {
  public:
    PeerSessions(IndexTable& indices, const Logger& log) : indices_(indices), log_(log) {}

    /// Lets the peer send and receive, with a fresh handshake budget.
    void start(Peer& peer);
    /// Stops its timers, drops its keys and whatever it had staged.
    void stop(Peer& peer);
    /// A peer taken out of the table: stopped, keys gone.
    void retire(Peer& peer);

    /// Installs a freshly derived key pair in the peer's slots.
    void install_keypair(Peer& peer, std::shared_ptr<Keypair> keypair);
    /// The responder's next key pair becomes current (first data arrived on it).
    bool confirm_keypair(Peer& peer, const std::shared_ptr<Keypair>& keypair);
    /// Drops every key pair and the handshake in progress.
    void zero_keys(Peer& peer);

  private:
    IndexTable& indices_;
    const Logger& log_;
};

}  // namespace wg
