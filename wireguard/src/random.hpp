#pragma once

#include <cstdint>
#include <span>

namespace wg {

/// Fills `out` from the cryptographic random generator. Returns false only if
/// the generator fails (the caller then drops what it was building).
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

/// A random 32-bit value (for session indices); 0 if the generator fails.
std::uint32_t random_u32() noexcept;

}  // namespace wg
