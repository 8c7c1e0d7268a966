#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>

#include "clock.hpp"
#include "hash.hpp"
#include "messages.hpp"
#include "secret.hpp"

namespace wg {

/// How long a received cookie is used for mac2, and how often the
/// responder's cookie secret changes.
inline constexpr std::chrono::seconds kCookieLifetime{120};

/// Most bytes a source address may take ("IP address || UDP port": 16 + 2).
inline constexpr std::size_t kMaxSourceAddressSize = 18;

enum class CookieError {
    malformed,       ///< not a cookie reply of the right size
    no_mac1_sent,    ///< we have sent no handshake message the reply could answer
    decrypt_failed,  ///< the reply does not authenticate with our last mac1
    bad_source,      ///< the source address is empty or too long
    no_randomness,   ///< the random generator failed
};

/// Initiator side, one per peer: writes mac1/mac2 into our handshake
/// messages for that peer and takes the peer's cookie replies. Thread-safe.
class CookieGenerator {
  public:
    explicit CookieGenerator(const PublicKey& remote_static) noexcept;

    /// Writes mac1 (and mac2 if a cookie younger than 120 s is held, else
    /// zeros) into a handshake message (148 or 92 bytes), and remembers mac1
    /// for a cookie reply.
    void add_macs(std::span<std::uint8_t> message, TimePoint now) noexcept;

    /// Decrypts a cookie reply with our last mac1 and stores the cookie.
    std::expected<void, CookieError> consume_reply(std::span<const std::uint8_t> reply,
                                                   TimePoint now) noexcept;

    /// Whether a cookie younger than 120 s is held.
    bool has_cookie(TimePoint now) const noexcept;

  private:
    mutable std::mutex mutex_;
    Hash mac1_key_{};
    Hash cookie_key_{};
    Secret<kMacSize> cookie_;
    std::optional<TimePoint> cookie_time_;
    std::optional<Mac> last_mac1_;
};

/// Responder side for our own static key: checks mac1/mac2 of incoming
/// handshake messages and makes cookie replies. Thread-safe.
class CookieChecker {
  public:
    explicit CookieChecker(const PublicKey& local_static) noexcept;

    /// Takes a new local public key (private key change).
    void set_local(const PublicKey& local_static) noexcept;

    /// mac1 of a handshake message (148 or 92 bytes) is right for our key.
    bool check_mac1(std::span<const std::uint8_t> message) const noexcept;

    /// mac2 of a handshake message is the cookie for `source` (the sender's
    /// IP address bytes followed by its UDP port, big-endian).
    bool check_mac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                    TimePoint now) noexcept;

    /// A cookie reply to `message` (whose mac1 it echoes as associated data),
    /// addressed to `receiver_index` (the message's sender index).
    std::expected<void, CookieError> create_reply(
        std::span<const std::uint8_t> message, std::uint32_t receiver_index,
        std::span<const std::uint8_t> source, TimePoint now,
        std::span<std::uint8_t, CookieReplyLayout::size> out) noexcept;

  private:
    std::optional<Mac> cookie_for(std::span<const std::uint8_t> source, TimePoint now) noexcept;

    mutable std::mutex mutex_;
    Hash mac1_key_{};
    Hash cookie_key_{};
    SymmetricKey secret_;
    std::optional<TimePoint> secret_time_;
};

}  // namespace wg
