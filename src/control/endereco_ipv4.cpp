#include "control/endereco_ipv4.hpp"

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

std::optional<std::array<std::uint8_t, 4>> analisarEnderecoIpv4(std::string_view texto) {
    std::array<std::uint8_t, 4> endereco{};
    for (std::size_t campo = 0; campo < endereco.size(); ++campo) {
        bool ultimo = campo + 1 == endereco.size();
        std::size_t ponto = texto.find('.');
        if (ultimo != (ponto == std::string_view::npos)) return std::nullopt;
        std::optional<int> valor = decimalSemZerosAEsquerda(texto.substr(0, ponto), 255);
        if (!valor) return std::nullopt;
        endereco[campo] = static_cast<std::uint8_t>(*valor);
        if (!ultimo) texto.remove_prefix(ponto + 1);
    }
    return endereco;
}

}  // namespace quro
