#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wg {

/// Longest configuration line accepted, line feed not counted.
inline constexpr std::size_t kMaxUapiLine = 65535;

/// 64 lower-case hexadecimal digits into 32 bytes.
std::expected<std::array<std::uint8_t, 32>, std::string> parse_key_hex(std::string_view text);

/// Lower-case hexadecimal text of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// An unsigned decimal number no greater than `max`. Errors read
/// `invalid number "<text>"` or `number <text> is out of range 0..<max>`.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max);

/// "true" or "false".
std::expected<bool, std::string> parse_flag(std::string_view text);

}  // namespace wg
