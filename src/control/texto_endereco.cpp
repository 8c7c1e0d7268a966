#include "control/texto_endereco.hpp"

namespace quro {

std::optional<int> decimalSemZerosAEsquerda(std::string_view texto, int maximo) {
    if (texto.empty() || texto.size() > 3) return std::nullopt;
    if (texto.size() > 1 && texto.front() == '0') return std::nullopt;
    int valor = 0;
    for (char c : texto) {
        if (c < '0' || c > '9') return std::nullopt;
        valor = valor * 10 + (c - '0');
    }
    if (valor > maximo) return std::nullopt;
    return valor;
}

std::optional<std::uint16_t> analisarPorta(std::string_view texto) {
    if (texto.empty()) return std::nullopt;
    std::uint32_t valor = 0;
    for (char c : texto) {
        if (c < '0' || c > '9') return std::nullopt;
        valor = valor * 10 + static_cast<std::uint32_t>(c - '0');
        if (valor > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(valor);
}

}  // namespace quro
