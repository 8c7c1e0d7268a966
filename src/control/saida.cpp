#include "control/saida.hpp"

#include <string>

#include "control/escritor_saida_padrao.hpp"

namespace quro {

Saida::Saida(std::unique_ptr<Escritor> escritor) : escritor_(std::move(escritor)) {}

void Saida::emitir(const Evento& evento) {
    escreverLinha(codificarEvento(evento));
}

void Saida::escreverLinha(std::string_view linha) {
    std::scoped_lock trava(trava_);
    if (falhou_) return;
    falhou_ = !escritor_->escrever(linha);
}

void Saida::trocarEscritor(std::unique_ptr<Escritor> escritor) {
    std::scoped_lock trava(trava_);
    escritor_ = std::move(escritor);
    falhou_ = false;
}

Saida& saida() {
    static Saida instancia(std::make_unique<EscritorSaidaPadrao>());
    return instancia;
}

void emitir(const Evento& evento) {
    saida().emitir(evento);
}

}  // namespace quro
