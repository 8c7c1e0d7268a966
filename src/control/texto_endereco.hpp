#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wg/address_text.hpp"

namespace quro {

// The program's address texts. Addresses themselves are read by the engine's
// parsers (wg::parse_ipv4_text, wg::parse_ipv6_text), whose rules are the
// program's: dotted IPv4 without leading zeros, standard IPv6 colon form. The
// numbers after them follow rules of the program's own, below.

/// A prefix length or address field: decimal digits only, without sign or
/// leading zero (a lone "0" is fine), at most `maximo`. (The engine reads its
/// own prefix lengths with leading zeros allowed.)
std::optional<int> decimalSemZerosAEsquerda(std::string_view texto, int maximo);

/// A port: one or more decimal digits, leading zeros allowed, value 0-65535.
std::optional<std::uint16_t> analisarPorta(std::string_view texto);

}  // namespace quro
