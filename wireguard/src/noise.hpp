#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "clock.hpp"
#include "hash.hpp"
#include "keypair.hpp"
#include "messages.hpp"
#include "secret.hpp"
#include "tai64n.hpp"
#include "x25519.hpp"

namespace wg {

/// Initiations from one peer closer together than this are refused (flood).
inline constexpr std::chrono::milliseconds kHandshakeInitiationRate{20};

/// Why a handshake step failed. Every failure leaves the handshake as it was.
enum class HandshakeError {
    malformed,       ///< wrong size or type for this step
    invalid_key,     ///< a key the library refused, or a low-order point (all-zero DH)
    decrypt_failed,  ///< an encrypted field did not authenticate
    unknown_peer,    ///< the initiator's static key is not a configured peer
    replay,          ///< the initiation's timestamp is not newer than the last accepted one
    flood,           ///< the initiation came less than 20 ms after the last accepted one
    wrong_state,     ///< this step does not follow the handshake's current state
    wrong_index,     ///< the response does not name our initiation's index
    no_randomness,   ///< the random generator failed
};

/// A short text for log lines, e.g. "handshake replay", "handshake flood".
std::string_view describe(HandshakeError error) noexcept;

/// Our static key pair.
struct StaticIdentity {
    PrivateKey private_key;
    PublicKey public_key{};

    static std::expected<StaticIdentity, DhError> from_private(const PrivateKey& key) noexcept;
    StaticIdentity clone() const noexcept { return {private_key.clone(), public_key}; }
};

/// The handshake state kept for one peer: chaining key, hash, ephemeral key,
/// indices, the precomputed static-static secret, and what the flood and
/// replay checks need. Every method takes the object's own lock, so the send,
/// receive and timer threads may call it freely.
///
/// Initiator: create_initiation -> (caller adds macs, sends) ->
///            consume_response -> derive_keypair.
/// Responder: consume_initiation (free function) -> create_response ->
///            (caller adds macs, sends) -> derive_keypair.
class Handshake {
  public:
    enum class State {
        empty,
        initiation_created,
        initiation_consumed,
        response_created,
        response_consumed,
    };

    Handshake(const StaticIdentity& local, const PublicKey& remote_static) noexcept;
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    /// Takes a new local identity (private key change): recomputes the
    /// static-static secret and forgets any handshake in progress.
    void set_local(const StaticIdentity& local) noexcept;
    void set_preshared_key(const PresharedKey& key) noexcept;

    const PublicKey& remote_static() const noexcept { return remote_static_; }
    State state() const noexcept;

    /// Builds an initiation into `out` with `sender_index` as our index. mac1
    /// and mac2 are left zero: the caller's CookieGenerator fills them.
    std::expected<void, HandshakeError> create_initiation(
        std::uint32_t sender_index, std::span<std::uint8_t, InitiationLayout::size> out,
        const Tai64n& timestamp = tai64n_now()) noexcept;

    /// Consumes the response to our initiation (mac1 already checked by the
    /// caller). The response's `receiver` must be the index we sent.
    std::expected<void, HandshakeError> consume_response(
        std::span<const std::uint8_t> message) noexcept;

    /// Builds the response to the initiation consumed last, with
    /// `sender_index` as our index. mac1 and mac2 are left zero.
    std::expected<void, HandshakeError> create_response(
        std::uint32_t sender_index, std::span<std::uint8_t, ResponseLayout::size> out) noexcept;

    /// After consume_response (initiator) or create_response (responder):
    /// derives the session key pair and erases the ephemeral key, chaining key
    /// and hash. The state returns to empty.
    std::expected<std::shared_ptr<Keypair>, HandshakeError> derive_keypair(TimePoint now);

    /// Forgets any handshake in progress (keeps the replay/flood records).
    void clear() noexcept;

    /// Our index in the handshake in progress, if any.
    std::optional<std::uint32_t> local_index() const noexcept;

  private:
    friend std::expected<Handshake*, HandshakeError> consume_initiation(
        const StaticIdentity& local, std::span<const std::uint8_t> message,
        const std::function<Handshake*(const PublicKey&)>& lookup, TimePoint now) noexcept;

    void clear_locked() noexcept;

    mutable std::mutex mutex_;
    PrivateKey local_private_;
    PublicKey local_public_{};
    PublicKey remote_static_{};
    PresharedKey preshared_;
    SymmetricKey static_static_;  // DH(S_local, S_remote); zero if the remote key is invalid
    bool static_static_valid_ = false;

    State state_ = State::empty;
    SymmetricKey chaining_key_;
    SymmetricKey hash_;  // a transcript hash, kept secret-typed so it is erased
    PrivateKey local_ephemeral_;
    PublicKey remote_ephemeral_{};
    std::uint32_t local_index_ = 0;
    std::uint32_t remote_index_ = 0;

    std::optional<Tai64n> last_timestamp_;
    std::optional<TimePoint> last_initiation_consumed_;
};

/// The peer finder for consume_initiation: returns the handshake of the peer
/// with this static public key, or null if there is none.
using PeerLookup = std::function<Handshake*(const PublicKey&)>;

/// Responder side: consumes an initiation (mac1 already checked by the
/// caller) sent to `local`, finds the initiator through `lookup`, checks the
/// timestamp (replay) and the rate (flood), and stores the state in that
/// peer's Handshake, which it returns.
std::expected<Handshake*, HandshakeError> consume_initiation(const StaticIdentity& local,
                                                             std::span<const std::uint8_t> message,
                                                             const PeerLookup& lookup,
                                                             TimePoint now) noexcept;

}  // namespace wg
