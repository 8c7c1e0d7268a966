#pragma once

#include <string>
#include <string_view>

namespace quro {

// The program's two ways of writing a text between double quotes with
// backslash escapes, by one escaper. They share the walk over UTF-8 and the
// escapes \" \\ \b \f \n \r \t, and differ where their readers do: JSON (the
// parent's parser, and HTML-safe) against a message a person reads.

/// The text between double quotes with backslash escapes, for messages:
/// \" \\ \a \b \f \n \r \t \v; other bytes below 0x20, DEL and each byte that
/// is not valid UTF-8 as \xNN; other non-printable code points as \uNNNN or
/// \UNNNNNNNN (lower-case hex). Printable = Unicode letter, mark, number,
/// punctuation or symbol, or the ASCII space; these stay as they are.
std::string citar(std::string_view texto);

/// Appends `texto` as a JSON string, quotes included: "<", ">" and "&" as
/// \u003c \u003e \u0026, other control characters below 0x20 as \u00NN,
/// non-ASCII UTF-8 kept as is except U+2028 and U+2029 (\u2028, \u2029),
/// DEL as is, each invalid UTF-8 byte as \ufffd.
void acrescentarTextoJson(std::string& destino, std::string_view texto);

}  // namespace quro
