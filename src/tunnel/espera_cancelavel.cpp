#include "tunnel/espera_cancelavel.hpp"

#include <condition_variable>
#include <mutex>

namespace quro {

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

}  // namespace quro
