#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "allowed_ips.hpp"
#include "noise.hpp"
#include "peer.hpp"

namespace wg {

/// The device's peers by public key and the prefixes each may use.
///
/// `mu` guards both: configuration changes them under it exclusively, the
/// data path reads them under it shared, once per batch, never nested in
/// itself. The helpers take it themselves; whoever reads the members
/// directly holds it.
struct PeerTable {
    mutable std::shared_mutex mu;
    std::map<PublicKey, std::shared_ptr<Peer>> by_key;
    AllowedIps<Peer*> allowed_ips;

    std::shared_ptr<Peer> find(const PublicKey& key) const;
    /// Every peer, so a caller can act on them without holding the lock.
    std::vector<std::shared_ptr<Peer>> snapshot() const;
    void add(const PublicKey& key, std::shared_ptr<Peer> peer);
    /// Takes the peer and its prefixes out; null if there is none.
    std::shared_ptr<Peer> remove(const PublicKey& key);
    /// Takes every peer and prefix out.
    std::map<PublicKey, std::shared_ptr<Peer>> remove_all();
};

}  // namespace wg
