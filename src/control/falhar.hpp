#pragma once

#include <string_view>

#include "control/falha.hpp"

namespace quro {

/// Emits {"evento":"erro","mensagem":"<contexto>: <erro>"} and ends the process
/// at once with status 1: no clean-up, no other thread is waited for.
[[noreturn]] void falhar(std::string_view contexto, std::string_view erro);
[[noreturn]] void falhar(const Falha& falha);

}  // namespace quro
