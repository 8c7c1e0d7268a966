#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wg {

/// Dotted IPv4 text: exactly four decimal numbers 0-255 joined by '.', each
/// without a leading zero (a lone "0" is fine); nothing else, no signs or
/// white space.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text) noexcept;

/// IPv6 text (RFC 4291, 2.2): eight groups of one to four hex digits joined by
/// ':'; one "::" may stand for one or more zero groups; the last two groups
/// may be written as dotted IPv4 text. No zone, no brackets, no white space.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text) noexcept;

/// "a.b.c.d".
std::string ipv4_text(std::span<const std::uint8_t, 4> address);

/// Lower-case hex groups without leading zeros; the first longest run of two
/// or more zero groups written "::"; an address whose first 96 bits are zero
/// (or ::ffff:0:0/96) ends in dotted IPv4 text.
std::string ipv6_text(std::span<const std::uint8_t, 16> address);

}  // namespace wg
