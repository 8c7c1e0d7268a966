#include "tunnel/monitor_estado.hpp"

#include "tunnel/espera_cancelavel.hpp"

namespace quro {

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
