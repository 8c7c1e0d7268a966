#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

namespace quro {

/// The status task: every period (5 s; the first report one period after the
/// start) reads the last handshake time and reports it, until the run context
/// is cancelled. Destruction stops and joins the task.
class MonitorEstado {
  public:
    using LerUltimoHandshake = std::function<std::int64_t()>;
    using Relatar = std::function<void(std::int64_t ultimoHandshake)>;

    MonitorEstado(std::stop_token contexto, LerUltimoHandshake ler, Relatar relatar,
                  std::chrono::milliseconds periodo = std::chrono::seconds(5));

  private:
    std::jthread tarefa_;
};

}  // namespace quro
