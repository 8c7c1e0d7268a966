#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "secret.hpp"

namespace wg {

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kNonceSize = 12;

/// ChaCha20-Poly1305 (RFC 8439) with a caller-given 12-byte nonce. Seal
/// writes ciphertext || tag into `out` (plain.size() + 16 bytes); open writes
/// the plain text (sealed.size() - 16 bytes) and returns false on a bad tag.
[[nodiscard]] bool chacha20poly1305_seal(std::span<const std::uint8_t, kKeySize> key,
                                         std::span<const std::uint8_t, kNonceSize> nonce,
                                         std::span<const std::uint8_t> plain,
                                         std::span<const std::uint8_t> aad,
                                         std::span<std::uint8_t> out) noexcept;
[[nodiscard]] bool chacha20poly1305_open(std::span<const std::uint8_t, kKeySize> key,
                                         std::span<const std::uint8_t, kNonceSize> nonce,
                                         std::span<const std::uint8_t> sealed,
                                         std::span<const std::uint8_t> aad,
                                         std::span<std::uint8_t> out) noexcept;

/// ChaCha20-Poly1305 with the protocol's nonce: 4 zero bytes then `counter`
/// as 64-bit little-endian. Seal writes ciphertext || tag into `out`, which
/// must hold plain.size() + 16 bytes; open writes plain (sealed.size() - 16
/// bytes) and returns false on a bad tag or wrong sizes. For the handshake,
/// where a context set-up per call does not matter.
[[nodiscard]] bool aead_seal(std::span<const std::uint8_t, kKeySize> key, std::uint64_t counter,
                             std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                             std::span<std::uint8_t> out) noexcept;
[[nodiscard]] bool aead_open(std::span<const std::uint8_t, kKeySize> key, std::uint64_t counter,
                             std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> aad,
                             std::span<std::uint8_t> out) noexcept;

/// XChaCha20-Poly1305 (24-byte nonce), for cookie replies. Same buffer rules.
[[nodiscard]] bool xaead_seal(std::span<const std::uint8_t, kKeySize> key,
                              std::span<const std::uint8_t, kXNonceSize> nonce,
                              std::span<const std::uint8_t> plain,
                              std::span<const std::uint8_t> aad,
                              std::span<std::uint8_t> out) noexcept;
[[nodiscard]] bool xaead_open(std::span<const std::uint8_t, kKeySize> key,
                              std::span<const std::uint8_t, kXNonceSize> nonce,
                              std::span<const std::uint8_t> sealed,
                              std::span<const std::uint8_t> aad,
                              std::span<std::uint8_t> out) noexcept;

/// A data-path key: the cipher context is set up with the key once; each
/// packet only sets its nonce. Sealing and opening work in place and do not
/// allocate. One object is used by one thread at a time (the caller
/// serialises, e.g. one sender lock per batch); separate objects are
/// independent.
class AeadKey {
  public:
    explicit AeadKey(const SymmetricKey& key);
    ~AeadKey();
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    AeadKey(AeadKey&&) noexcept;
    AeadKey& operator=(AeadKey&&) noexcept;

    /// False if the library could not set the context up.
    bool valid() const noexcept;

    /// Encrypts buffer[0, plain_size) in place and appends the 16-byte tag at
    /// buffer[plain_size]; `buffer` must hold plain_size + 16 bytes.
    [[nodiscard]] bool seal(std::uint64_t counter, std::span<std::uint8_t> buffer,
                            std::size_t plain_size) noexcept;
    /// Decrypts `sealed` (ciphertext || tag) in place; on success the plain
    /// text is sealed[0, sealed.size() - 16).
    [[nodiscard]] bool open(std::uint64_t counter, std::span<std::uint8_t> sealed) noexcept;

  private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace wg
