#include "control/texto_secreto.hpp"

#include <sodium.h>

namespace quro {

void apagarTexto(std::string& texto) {
    if (!texto.empty()) sodium_memzero(texto.data(), texto.size());
    texto.clear();
}

}  // namespace quro
