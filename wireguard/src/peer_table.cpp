#include "peer_table.hpp"

#include <mutex>

namespace wg {

std::shared_ptr<Peer> PeerTable::find(const PublicKey& key) const {
    std::shared_lock lock(mu);
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> PeerTable::snapshot() const {
    std::vector<std::shared_ptr<Peer>> peers;
    std::shared_lock lock(mu);
    peers.reserve(by_key.size());
    for (const auto& [key, peer] : by_key) peers.push_back(peer);
    return peers;
}

void PeerTable::add(const PublicKey& key, std::shared_ptr<Peer> peer) {
    std::unique_lock lock(mu);
    by_key.emplace(key, std::move(peer));
}

std::shared_ptr<Peer> PeerTable::remove(const PublicKey& key) {
    std::unique_lock lock(mu);
    auto it = by_key.find(key);
    if (it == by_key.end()) return nullptr;
    std::shared_ptr<Peer> peer = std::move(it->second);
    allowed_ips.remove_all(peer.get());
    by_key.erase(it);
    return peer;
}

std::map<PublicKey, std::shared_ptr<Peer>> PeerTable::remove_all() {
    std::map<PublicKey, std::shared_ptr<Peer>> gone;
    std::unique_lock lock(mu);
    gone.swap(by_key);
    allowed_ips.clear();
    return gone;
}

}  // namespace wg
