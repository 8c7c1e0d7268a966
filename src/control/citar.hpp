#pragma once

#include <string>
#include <string_view>

namespace quro {

/// The text between double quotes with backslash escapes, for messages:
/// \" \\ \a \b \f \n \r \t \v; other bytes below 0x20, DEL and each byte that
/// is not valid UTF-8 as \xNN; other non-printable code points as \uNNNN or
/// \UNNNNNNNN (lower-case hex). Printable = Unicode letter, mark, number,
/// punctuation or symbol, or the ASCII space; these stay as they are.
std::string citar(std::string_view texto);

}  // namespace quro
