#include "peer.hpp"

#include <utility>

#include "messages.hpp"
#include "peer_name.hpp"

namespace wg {

Peer::Peer(DeviceImpl& owner, const PublicKey& key, const StaticIdentity& local)
    : device(owner), public_key(key), name(peer_name(key)), handshake(local, key), cookies(key) {}

std::shared_ptr<Endpoint> Peer::endpoint() const {
    std::lock_guard guard(endpoint_mu_);
    return endpoint_;
}

void Peer::set_endpoint(std::shared_ptr<Endpoint> endpoint) {
    std::lock_guard guard(endpoint_mu_);
    endpoint_ = std::move(endpoint);
}

KeypairSlots Peer::keypairs() const {
    std::lock_guard guard(keypairs_mu);
    return slots;
}

std::shared_ptr<Keypair> Peer::current_keypair() const {
    std::lock_guard guard(keypairs_mu);
    return slots.current;
}

void Peer::stage(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> copy(TransportLayout::header_size + packet.size());
    std::copy(packet.begin(), packet.end(), copy.begin() + TransportLayout::header_size);
    std::lock_guard guard(staged_mu);
    if (staged.size() >= kMaxStagedPackets) staged.pop_front();
    staged.push_back(std::move(copy));
}

std::deque<std::vector<std::uint8_t>> Peer::take_staged() {
    std::lock_guard guard(staged_mu);
    return std::exchange(staged, {});
}

void Peer::clear_staged() {
    std::lock_guard guard(staged_mu);
    staged.clear();
}

bool Peer::has_staged() {
    std::lock_guard guard(staged_mu);
    return !staged.empty();
}

}  // namespace wg
