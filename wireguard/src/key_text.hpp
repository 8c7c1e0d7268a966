#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secret.hpp"

namespace wg {

/// The value of one hexadecimal digit (either case); -1 for any other byte.
int hex_value(char c) noexcept;

/// 64 lower-case hexadecimal digits for a 32-byte key.
std::string key_to_hex(std::span<const std::uint8_t, kKeySize> key);

/// Decodes exactly 64 hexadecimal digits (either case) into `out`. Returns
/// false, leaving `out` unspecified, on any other text.
[[nodiscard]] bool key_from_hex(std::string_view text,
                                std::span<std::uint8_t, kKeySize> out) noexcept;

}  // namespace wg
