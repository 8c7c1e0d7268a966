#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quro {

/// Decodes standard base64 (A-Z a-z 0-9 + /, "=" padding required) into
/// `destino`. Carriage returns and line feeds anywhere are skipped; any other
/// character outside the alphabet, bad padding or text after the padding
/// fails. The unused low bits of the last character are not checked. Gives
/// the number of bytes written, or nothing when the text is invalid or does
/// not fit. Nothing is copied outside `destino`, so secrets stay in one place.
std::optional<std::size_t> decodificarBase64(std::string_view texto,
                                             std::span<std::uint8_t> destino);

}  // namespace quro
