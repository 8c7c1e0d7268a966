#pragma once

#include <span>
#include <string_view>

#include "control/fonte_entrada.hpp"
#include "control/tunel.hpp"

namespace quro {

inline constexpr std::string_view kOpcaoVersao = "--versao";
inline constexpr std::string_view kComandoSair = "sair";

/// The process's run from its arguments (without the program name) to its
/// exit status. "--versao" as the first argument answers "quro-tunel 1.0.0"
/// and gives 0 without reading the input. Otherwise: read and check the
/// configuration line, run the tunnel's start-up steps with the run context
/// created between the stack and the packet device, emit `pronto`, start the
/// status task, then read commands until "sair" (white space around it
/// allowed) or the end of input; close the tunnel, cancel the run context and
/// give 0. A start-up fault ends the process through `falhar` with status 1.
int executarCicloDeVida(std::span<const std::string_view> argumentos, FonteEntrada& entrada,
                        Tunel& tunel);

}  // namespace quro
