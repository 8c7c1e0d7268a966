#include "tunnel/prefixo_ip.hpp"

#include "control/escapar.hpp"
#include "control/texto_endereco.hpp"

namespace quro {
namespace {

std::string falhaPrefixo(std::string_view texto, std::string_view motivo) {
    std::string erro = "prefixo ";
    erro.append(citar(texto)).append(" inválido: ").append(motivo);
    return erro;
}

}  // namespace

std::expected<void, std::string> verificarPrefixo(std::string_view texto) {
    std::size_t barra = texto.rfind('/');
    if (barra == std::string_view::npos) return std::unexpected(falhaPrefixo(texto, "falta \"/\""));
    std::string_view endereco = texto.substr(0, barra);

    bool ipv6 = endereco.find(':') != std::string_view::npos;
    if (ipv6 ? !wg::parse_ipv6_text(endereco) : !wg::parse_ipv4_text(endereco)) {
        return std::unexpected(
            falhaPrefixo(texto, ipv6 ? "endereço IPv6 malformado" : "endereço IPv4 malformado"));
    }
    if (!decimalSemZerosAEsquerda(texto.substr(barra + 1), ipv6 ? 128 : 32)) {
        return std::unexpected(falhaPrefixo(texto, "comprimento inválido"));
    }
    return {};
}

}  // namespace quro
