#pragma once

#include <string_view>

namespace quro {

inline constexpr std::string_view nome_programa = "quro-tunel";
inline constexpr std::string_view versao_programa = "1.0.0";

}  // namespace quro
