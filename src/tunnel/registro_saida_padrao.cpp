#include "tunnel/registro_saida_padrao.hpp"

#include <mutex>

#include "control/escritor_saida_padrao.hpp"

namespace quro {

wg::Logger::Sink registroSaidaPadrao() {
    return [](std::string_view linha) {
        static std::mutex trava;
        std::lock_guard guarda(trava);
        EscritorSaidaPadrao{}.escrever(linha);
    };
}

}  // namespace quro
