#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quro {

inline constexpr std::string_view kChaveInvalida = "chave WireGuard inválida";

/// A WireGuard key's base64 text (white space around it allowed) as the 64
/// lower-case hexadecimal digits of its 32 bytes. Any fault gives the one
/// error "chave WireGuard inválida".
std::expected<std::string, std::string> chaveHex(std::string_view texto);

}  // namespace quro
