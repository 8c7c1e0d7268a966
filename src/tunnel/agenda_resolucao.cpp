#include "tunnel/agenda_resolucao.hpp"

namespace quro {

AgendaResolucao::AgendaResolucao(Instante inicio) : proxima_(inicio + kSemPrimeiroHandshake) {}

bool AgendaResolucao::observar(Instante agora, std::int64_t ultimoHandshake) {
    if (ultimoHandshake == 0 || ultimoHandshake == ultimoVisto_) return false;
    ultimoVisto_ = ultimoHandshake;
    proxima_ = agora + kSemHandshake;
    return true;
}

bool AgendaResolucao::consultar(Instante agora, std::int64_t ultimoHandshake) {
    observar(agora, ultimoHandshake);
    if (agora < proxima_) return false;
    proxima_ = agora + kRepeticao;
    return true;
}

std::optional<EnderecoUdp> AgendaResolucao::destino(
    Instante agora, std::int64_t ultimoHandshake, const std::optional<EnderecoUdp>& endpointAtual,
    const std::expected<EnderecoUdp, wg::Error>& resposta) {
    if (observar(agora, ultimoHandshake)) return std::nullopt;
    if (!resposta || resposta->familia == EnderecoUdp::Familia::nenhuma) return std::nullopt;
    if (endpointAtual && *endpointAtual == *resposta) return std::nullopt;
    return *resposta;
}

}  // namespace quro
