#include "forward/destino.hpp"

#include <cstdint>

#include "control/endereco_ipv4.hpp"

namespace quro {
namespace {

bool digito(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::uint16_t> porta(std::string_view texto) {
    if (texto.empty()) return std::nullopt;
    std::uint32_t valor = 0;
    for (char c : texto) {
        if (!digito(c)) return std::nullopt;
        valor = valor * 10 + static_cast<std::uint32_t>(c - '0');
        if (valor > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(valor);
}

}  // namespace

std::optional<tcpip::FullAddress> analisarDestino(std::string_view texto) {
    const auto doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return std::nullopt;
    const auto endereco = analisarEnderecoIpv4(texto.substr(0, doisPontos));
    const auto numero = porta(texto.substr(doisPontos + 1));
    if (!endereco || !numero) return std::nullopt;
    return tcpip::FullAddress{kInterfaceTunel, tcpip::Ipv4Address{*endereco}, *numero};
}

}  // namespace quro
