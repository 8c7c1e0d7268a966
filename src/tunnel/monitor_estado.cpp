#include "tunnel/monitor_estado.hpp"

#include <condition_variable>
#include <mutex>

namespace quro {
namespace {

/// Sleeps until `prazo` or until either token is stopped; true if stopped.
bool esperarAte(std::chrono::steady_clock::time_point prazo, std::stop_token contexto,
                std::stop_token proprio) {
    std::mutex mutex;
    std::condition_variable_any acordar;
    std::stop_callback porContexto(contexto, [&] {
        std::lock_guard guarda(mutex);
        acordar.notify_all();
    });
    std::unique_lock trava(mutex);
    acordar.wait_until(trava, proprio, prazo, [&] { return contexto.stop_requested(); });
    // The wait also returns when the task's own stop is requested; its
    // predicate sees only the run context, so both are asked here.
    return contexto.stop_requested() || proprio.stop_requested();
}

}  // namespace

MonitorEstado::MonitorEstado(std::stop_token contexto, LerUltimoHandshake ler, Relatar relatar,
                             std::chrono::milliseconds periodo)
    : tarefa_([contexto, ler = std::move(ler), relatar = std::move(relatar),
               periodo](std::stop_token proprio) {
          auto proximo = std::chrono::steady_clock::now() + periodo;
          while (!esperarAte(proximo, contexto, proprio)) {
              relatar(ler());
              proximo += periodo;
          }
      }) {}

}  // namespace quro
