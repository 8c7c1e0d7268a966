#include "tunnel/registro_saida_padrao.hpp"

#include "control/saida.hpp"

namespace quro {

wg::Logger::Sink registroSaidaPadrao(std::string prefixo) {
    saida().definirAviso([prefixo = std::move(prefixo)](std::size_t descartadas) {
        return wg::log_line(
            "ERROR", prefixo,
            "Dropped " + std::to_string(descartadas) + " log lines while standard output was full");
    });
    return [](std::string_view linha) { saida().registrar(linha); };
}

}  // namespace quro
