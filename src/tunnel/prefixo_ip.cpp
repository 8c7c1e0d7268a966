#include "tunnel/prefixo_ip.hpp"

#include <array>

#include "control/endereco_ipv4.hpp"
#include "os_sockets.hpp"

namespace quro {
namespace {

std::string falhaPrefixo(std::string_view texto, std::string_view motivo) {
    std::string erro = "prefixo \"";
    erro.append(texto).append("\" inválido: ").append(motivo);
    return erro;
}

bool ipv6Padrao(std::string_view texto) {
    if (texto.find('%') != std::string_view::npos) return false;  // no zones
    std::string copia(texto);
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET6, copia.c_str(), bytes.data()) == 1;
}

}  // namespace

std::expected<void, std::string> verificarPrefixo(std::string_view texto) {
    std::size_t barra = texto.rfind('/');
    if (barra == std::string_view::npos) return std::unexpected(falhaPrefixo(texto, "falta \"/\""));
    std::string_view endereco = texto.substr(0, barra);

    bool ipv6 = endereco.find(':') != std::string_view::npos;
    if (ipv6 ? !ipv6Padrao(endereco) : !analisarEnderecoIpv4(endereco)) {
        return std::unexpected(
            falhaPrefixo(texto, ipv6 ? "endereço IPv6 malformado" : "endereço IPv4 malformado"));
    }
    if (!decimalSemZerosAEsquerda(texto.substr(barra + 1), ipv6 ? 128 : 32)) {
        return std::unexpected(falhaPrefixo(texto, "comprimento inválido"));
    }
    return {};
}

}  // namespace quro
