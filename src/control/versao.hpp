#pragma once

#include <string_view>

namespace quro {

inline constexpr std::string_view kNomePrograma = "quro-tunel";
/// The version CMakeLists.txt gives the project.
extern const std::string_view kVersaoPrograma;

}  // namespace quro
