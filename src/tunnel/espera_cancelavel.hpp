#pragma once

#include <chrono>
#include <stop_token>

namespace quro {

/// Sleeps until `prazo` or until either token is stopped; true if stopped.
/// For the program's own tasks: `contexto` is the run context, `proprio` the
/// task's own stop.
bool esperarAte(std::chrono::steady_clock::time_point prazo, std::stop_token contexto,
                std::stop_token proprio);

}  // namespace quro
