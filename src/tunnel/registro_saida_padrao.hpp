#pragma once

#include <string>

#include "wg/logger.hpp"

namespace quro {

/// The engine's log sink: each line into the output record's queue, never
/// waiting for the reader of standard output (see `Saida::registrar`). Lines
/// dropped there are announced in the engine's error-line form, after
/// `prefixo`.
wg::Logger::Sink registroSaidaPadrao(std::string prefixo);

}  // namespace quro
