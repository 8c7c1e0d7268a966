#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.hpp"
#include "cookie.hpp"
#include "keypair.hpp"
#include "noise.hpp"
#include "secret.hpp"
#include "timers.hpp"
#include "wg/bind.hpp"

namespace wg {

class DeviceImpl;

/// Packets waiting for a session, per peer; the oldest is dropped when full.
inline constexpr std::size_t kMaxStagedPackets = 128;

/// A peer's key pairs. `next` is a responder's pair not yet confirmed by a
/// first data packet; `current` sends; `previous` still receives.
struct KeypairSlots {
    std::shared_ptr<Keypair> previous;
    std::shared_ptr<Keypair> current;
    std::shared_ptr<Keypair> next;
};

/// One remote party: its handshake, sessions, endpoint, counters and timers.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    Peer(DeviceImpl& device, const PublicKey& public_key, const StaticIdentity& local);

    DeviceImpl& device;
    const PublicKey public_key;
    const std::string name;  ///< "peer(abcd…wxyz)"

    Handshake handshake;
    CookieGenerator cookies;
    PresharedKey preshared_key;  ///< guarded by the device's configuration lock

    std::shared_ptr<Endpoint> endpoint() const;
    void set_endpoint(std::shared_ptr<Endpoint> endpoint);

    /// Copies of the key pair slots.
    KeypairSlots keypairs() const;
    std::shared_ptr<Keypair> current_keypair() const;

    std::atomic<std::uint16_t> persistent_keepalive{0};
    std::atomic<std::uint64_t> tx_bytes{0};
    std::atomic<std::uint64_t> rx_bytes{0};
    /// Wall-clock time of the last completed handshake, in nanoseconds since 1970 (0: none).
    std::atomic<std::int64_t> last_handshake_ns{0};
    /// Engine-clock ticks of the last initiation sent (0: none), for the rate limit.
    std::atomic<std::int64_t> last_initiation_sent{0};
    /// Engine-clock ticks of the last "cannot create initiation" line, to pace it.
    std::atomic<std::int64_t> last_initiation_failure_log{0};
    /// Engine-clock ticks of the last authenticated packet received (0: none).
    std::atomic<std::int64_t> last_received{0};
    std::atomic<bool> running{false};

    PeerTimers timers;

    /// Serialises sealing with the current key pair (taken once per batch).
    std::mutex send_mu;
    /// Serialises opening and replay checks per peer (taken once per run of packets).
    std::mutex receive_mu;

    // Key pair slot changes (the device keeps the index table in step).
    mutable std::mutex keypairs_mu;
    KeypairSlots slots;
    /// Our index of the handshake in progress (0: none); its table entry
    /// becomes the key pair's when the handshake completes.
    std::uint32_t handshake_index = 0;

    // Packets waiting for a session: [header room | packet], sized to the packet.
    std::mutex staged_mu;
    std::deque<std::vector<std::uint8_t>> staged;

    /// Keeps a packet (copied, header room in front) for when a session exists.
    void stage(std::span<const std::uint8_t> packet);
    std::deque<std::vector<std::uint8_t>> take_staged();
    void clear_staged();
    bool has_staged();

  private:
    mutable std::mutex endpoint_mu_;
    std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace wg
