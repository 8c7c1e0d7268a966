#include "tunnel/prefixo_ip.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "control/endereco_ipv4.hpp"
#include "control/escapar.hpp"
#include "os_sockets.hpp"

namespace quro {
namespace {

std::string falhaPrefixo(std::string_view texto, std::string_view motivo) {
    std::string erro = "prefixo ";
    erro.append(citar(texto)).append(" inválido: ").append(motivo);
    return erro;
}

/// The system's parser reads a C string, so it gets the text only once every
/// byte is known to belong to the colon form: a NUL (or a zone, or anything
/// else) can then never cut the text short of what was checked.
bool ipv6Padrao(std::string_view texto) {
    constexpr std::size_t kMaiorForma = 45;  // "ffff:...:255.255.255.255"
    bool daForma = texto.size() <= kMaiorForma && std::ranges::all_of(texto, [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                   });
    if (!daForma) return false;
    std::array<char, kMaiorForma + 1> copia{};
    std::ranges::copy(texto, copia.begin());
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET6, copia.data(), bytes.data()) == 1;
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
