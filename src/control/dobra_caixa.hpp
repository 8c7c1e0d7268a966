#pragma once

#include <string_view>

namespace quro {

/// True when both texts hold the same code points after simple case folding
/// (one code point to one code point: "K" and U+212A both fold to "k", "ſ" to
/// "s"; U+00DF stays itself). Invalid UTF-8 bytes compare as themselves.
bool iguaisSemCaixa(std::string_view a, std::string_view b);

}  // namespace quro
