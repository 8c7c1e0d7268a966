#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "secret.hpp"

namespace wg {

inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;

using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

using Bytes = std::span<const std::uint8_t>;

/// HASH: BLAKE2s-256 over the concatenation of `parts`.
Hash blake2s(std::initializer_list<Bytes> parts) noexcept;

/// MAC: keyed BLAKE2s with a 16-byte output over the concatenation of `parts`.
/// `key` may be 1..32 bytes.
Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) noexcept;

/// HMAC (RFC 2104) over BLAKE2s-256, 32-byte output.
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) noexcept;

/// KDF_n(key, input) for n = 1, 2, 3: HMAC-based extract-and-expand.
/// Outputs are secrets; they are zeroed when dropped.
void kdf1(Bytes key, Bytes input, SymmetricKey& t1) noexcept;
void kdf2(Bytes key, Bytes input, SymmetricKey& t1, SymmetricKey& t2) noexcept;
void kdf3(Bytes key, Bytes input, SymmetricKey& t1, SymmetricKey& t2, SymmetricKey& t3) noexcept;

}  // namespace wg
