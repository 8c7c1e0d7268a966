// Key pair slots and the index table, changed together: a peer's started and
// stopped states, key pairs installed by handshakes, confirmed by the first
// data on them, and dropped.
#include "peer_sessions.hpp"

#include <utility>
#include <vector>

#include "timers.hpp"

namespace wg {

void PeerSessions::start(Peer& peer) {
    if (peer.running.exchange(true)) return;
    log_.verbose(peer.name + " - Starting");
    peer.last_initiation_sent.store(0);
    peer.timers.handshake_attempts.store(0);
}

void PeerSessions::stop(Peer& peer) {
    if (!peer.running.exchange(false)) return;
    log_.verbose(peer.name + " - Stopping");
    timers::stop_all(peer);
    zero_keys(peer);
    peer.clear_staged();
}

void PeerSessions::retire(Peer& peer) {
    stop(peer);
    zero_keys(peer);
}

void PeerSessions::install_keypair(Peer& peer, std::shared_ptr<Keypair> keypair) {
    std::vector<std::uint32_t> dropped;
    {
        std::lock_guard guard(peer.keypairs_mu);
        indices_.set_keypair(keypair->local_index, keypair);
        if (peer.handshake_index == keypair->local_index) peer.handshake_index = 0;
        KeypairSlots& slots = peer.slots;
        if (keypair->is_initiator) {
            if (slots.previous) dropped.push_back(slots.previous->local_index);
            if (slots.next) dropped.push_back(slots.next->local_index);
            slots.previous = std::exchange(slots.current, keypair);
            slots.next.reset();
        } else {
            // Usable for sending only once the first data packet confirms it.
            if (slots.next) dropped.push_back(slots.next->local_index);
            slots.next = keypair;
        }
    }
    for (std::uint32_t index : dropped) indices_.remove(index);
}

bool PeerSessions::confirm_keypair(Peer& peer, const std::shared_ptr<Keypair>& keypair) {
    std::uint32_t dropped = 0;
    {
        std::lock_guard guard(peer.keypairs_mu);
        KeypairSlots& slots = peer.slots;
        if (slots.next != keypair) return false;
        if (slots.previous) dropped = slots.previous->local_index;
        slots.previous = std::exchange(slots.current, std::exchange(slots.next, nullptr));
    }
    if (dropped != 0) indices_.remove(dropped);
    return true;
}

void PeerSessions::zero_keys(Peer& peer) {
    KeypairSlots gone;
    std::uint32_t handshake_index = 0;
    {
        std::lock_guard guard(peer.keypairs_mu);
        gone = std::exchange(peer.slots, {});
        handshake_index = std::exchange(peer.handshake_index, 0);
    }
    for (auto* keypair : {&gone.previous, &gone.current, &gone.next})
        if (*keypair) indices_.remove((*keypair)->local_index);
    if (handshake_index != 0) indices_.remove(handshake_index);
    peer.handshake.clear();
}

}  // namespace wg
