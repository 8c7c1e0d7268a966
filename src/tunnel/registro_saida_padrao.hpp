#pragma once

#include "wg/logger.hpp"

namespace quro {

/// The engine's log sink: each line to standard output in one write, under a
/// lock of its own (separate from the event writer's).
wg::Logger::Sink registroSaidaPadrao();

}  // namespace quro
