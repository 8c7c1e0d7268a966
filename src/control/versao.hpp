#pragma once

#include <string_view>

namespace quro {

inline constexpr std::string_view nome_programa = "quro-tunel";
/// The version CMakeLists.txt gives the project.
extern const std::string_view versao_programa;

}  // namespace quro
