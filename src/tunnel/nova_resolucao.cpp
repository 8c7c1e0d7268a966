#include "tunnel/nova_resolucao.hpp"

#include <algorithm>

#include "tunnel/agenda_resolucao.hpp"
#include "tunnel/espera_cancelavel.hpp"

namespace quro {

NovaResolucao::NovaResolucao(std::stop_token contexto, Ler ler, Resolver resolver, Mover mover)
    : tarefa_([contexto, ler = std::move(ler), resolver = std::move(resolver),
               mover = std::move(mover)](std::stop_token proprio) {
          using Relogio = std::chrono::steady_clock;
          AgendaResolucao agenda(Relogio::now());
          auto agora = Relogio::now();
          while (!esperarAte(std::min(agenda.proximaConsulta(), agora + kLeitura), contexto,
                             proprio)) {
              agora = Relogio::now();
              if (!agenda.consultar(agora, ler().ultimoHandshake)) continue;
              const auto resposta = resolver();
              if (contexto.stop_requested() || proprio.stop_requested()) return;
              agora = Relogio::now();
              const Leitura depois = ler();
              if (auto destino =
                      agenda.destino(agora, depois.ultimoHandshake, depois.endpoint, resposta))
                  mover(*destino);
          }
      }) {}

}  // namespace quro
