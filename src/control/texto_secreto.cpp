#include "control/texto_secreto.hpp"

namespace quro {

void apagarBytes(void* dados, std::size_t tamanho) noexcept {
    if (tamanho != 0) wg::secure_zero(dados, tamanho);
}

namespace {

template <class Texto>
void apagarConteudo(Texto& texto) {
    // Bytes past the end may still hold what a longer content left there.
    texto.resize(texto.capacity());
    apagarBytes(texto.data(), texto.size());
    texto.clear();
}

}  // namespace

void apagarTexto(std::string& texto) {
    apagarConteudo(texto);
}

void apagarTexto(TextoApagado& texto) {
    apagarConteudo(texto);
}

}  // namespace quro
