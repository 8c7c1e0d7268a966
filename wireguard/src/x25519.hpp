#pragma once

#include <expected>

#include "secret.hpp"

namespace wg {

enum class DhError {
    invalid_key,  ///< the library refused the key
    zero_result,  ///< the peer's key is a low-order point: the shared secret is all zeros
};

/// A fresh random private key, clamped as X25519 requires.
std::expected<PrivateKey, DhError> generate_private_key() noexcept;

/// The public key of `private_key` (clamping applied as X25519 defines it).
std::expected<PublicKey, DhError> public_key_of(const PrivateKey& private_key) noexcept;

/// X25519(private, public). An all-zero result is an error.
std::expected<SymmetricKey, DhError> dh(const PrivateKey& private_key,
                                        const PublicKey& public_key) noexcept;

}  // namespace wg
