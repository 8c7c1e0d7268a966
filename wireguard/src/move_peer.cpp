// A peer moved by the device's user: a new endpoint and an initiation to it now.
#include "device.hpp"
#include "uapi_text.hpp"

namespace wg {

std::expected<void, Error> DeviceImpl::move_peer(std::string_view public_key_hex,
                                                 std::shared_ptr<Endpoint> endpoint) {
    auto key = parse_key_hex(public_key_hex);
    if (!key) return std::unexpected(Error::other("move peer: " + key.error()));
    if (!endpoint) return std::unexpected(Error::other("move peer: no endpoint"));
    // Under the state lock, so the device is not closed or brought down
    // between the peer's lookup and the initiation.
    std::lock_guard state_guard(state_mu_);
    auto peer = peers_.find(*key);
    if (!peer) return std::unexpected(Error::other("move peer: no such peer"));
    log_.verbose(peer->name + " - Moving endpoint to " + endpoint->dst_to_string());
    peer->set_endpoint(std::move(endpoint));
    // The initiations so far went to the old address: the next one goes now,
    // not when the retry timer or the rate limit would let it.
    peer->last_initiation_sent.store(0);
    sender_.initiate_handshake(*peer, false);
    return {};
}

}  // namespace wg
