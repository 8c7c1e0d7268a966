#include "control/falhar.hpp"

#include <cstdlib>
#include <string>

#include "control/saida.hpp"

namespace quro {

void falhar(std::string_view contexto, std::string_view erro) {
    std::string mensagem(contexto);
    mensagem.append(": ").append(erro);
    emitir(eventoErro(std::move(mensagem)));
    std::_Exit(1);
}

void falhar(const Falha& falha) {
    falhar(falha.contexto, falha.erro);
}

}  // namespace quro
