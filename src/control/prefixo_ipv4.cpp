#include "control/prefixo_ipv4.hpp"

#include "control/texto_endereco.hpp"

namespace quro {

std::optional<PrefixoIpv4> analisarPrefixoIpv4(std::string_view texto) {
    std::size_t barra = texto.rfind('/');
    if (barra == std::string_view::npos) return std::nullopt;
    auto endereco = wg::parse_ipv4_text(texto.substr(0, barra));
    auto comprimento = decimalSemZerosAEsquerda(texto.substr(barra + 1), 32);
    if (!endereco || !comprimento) return std::nullopt;
    return PrefixoIpv4{*endereco, *comprimento};
}

}  // namespace quro
