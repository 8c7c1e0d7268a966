#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quro {

/// Decimal digits only, without sign or leading zero (a lone "0" is fine), at most `maximo`.
std::optional<int> decimalSemZerosAEsquerda(std::string_view texto, int maximo);

/// Dotted IPv4: four decimal fields 0-255 without leading zeros, in network order.
std::optional<std::array<std::uint8_t, 4>> analisarEnderecoIpv4(std::string_view texto);

}  // namespace quro
