#pragma once

#include <atomic>
#include <cstdint>

#include "aead.hpp"
#include "clock.hpp"
#include "replay.hpp"
#include "secret.hpp"

namespace wg {

/// One session's keys and counters, made by a completed handshake.
///
/// `send` is sealed by whoever holds the peer's send side (one thread at a
/// time); `receive` and `replay` belong to the receiving thread. The send
/// counter is atomic so that the nonce can be reserved without a lock.
struct Keypair {
    Keypair(const SymmetricKey& send_key, const SymmetricKey& receive_key, std::uint32_t local,
            std::uint32_t remote, bool initiator, TimePoint created_at)
        : send(send_key),
          receive(receive_key),
          local_index(local),
          remote_index(remote),
          created(created_at),
          is_initiator(initiator) {}

    Keypair(const Keypair&) = delete;
    Keypair& operator=(const Keypair&) = delete;

    AeadKey send;
    AeadKey receive;
    const std::uint32_t local_index;   ///< the index the peer puts in `receiver` to reach us
    const std::uint32_t remote_index;  ///< the index we put in `receiver` to reach the peer
    const TimePoint created;
    const bool is_initiator;
    /// The next nonce to send; fetch_add(1) reserves one. A value at or past
    /// kRejectAfterMessages means the key pair must not send any more.
    std::atomic<std::uint64_t> send_counter{0};
    ReplayFilter replay;
};

}  // namespace wg
