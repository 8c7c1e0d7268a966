#pragma once

#include <string_view>

namespace quro {

/// Removes white space at both ends: tab, line feed, vertical tab, form feed,
/// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
/// U+2029, U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 stay.
std::string_view apararEspacos(std::string_view texto);

}  // namespace quro
