#include "control/prefixo_ipv4.hpp"

namespace quro {
namespace {

/// Decimal digits only, no leading zero unless the number is "0", at most `maximo`.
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

}  // namespace

std::optional<PrefixoIpv4> analisarPrefixoIpv4(std::string_view texto) {
    std::size_t barra = texto.rfind('/');
    if (barra == std::string_view::npos) return std::nullopt;
    std::string_view endereco = texto.substr(0, barra);

    PrefixoIpv4 prefixo;
    for (std::size_t campo = 0; campo < prefixo.endereco.size(); ++campo) {
        bool ultimo = campo + 1 == prefixo.endereco.size();
        std::size_t ponto = endereco.find('.');
        if (ultimo != (ponto == std::string_view::npos)) return std::nullopt;
        std::optional<int> valor = decimalSemZerosAEsquerda(endereco.substr(0, ponto), 255);
        if (!valor) return std::nullopt;
        prefixo.endereco[campo] = static_cast<std::uint8_t>(*valor);
        if (!ultimo) endereco.remove_prefix(ponto + 1);
    }

    std::optional<int> comprimento = decimalSemZerosAEsquerda(texto.substr(barra + 1), 32);
    if (!comprimento) return std::nullopt;
    prefixo.comprimento = *comprimento;
    return prefixo;
}

}  // namespace quro
