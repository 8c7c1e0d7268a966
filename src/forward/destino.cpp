#include "forward/destino.hpp"

#include <cstdint>

namespace quro {
namespace {

bool digito(char c) {
    return c >= '0' && c <= '9';
}

/// One field of a dotted address: "0", or 1-3 digits not starting with 0, at most 255.
std::optional<std::uint8_t> campoEndereco(std::string_view campo) {
    if (campo.empty() || campo.size() > 3) return std::nullopt;
    if (campo.size() > 1 && campo.front() == '0') return std::nullopt;
    unsigned valor = 0;
    for (char c : campo) {
        if (!digito(c)) return std::nullopt;
        valor = valor * 10 + static_cast<unsigned>(c - '0');
    }
    if (valor > 255) return std::nullopt;
    return static_cast<std::uint8_t>(valor);
}

std::optional<tcpip::Ipv4Address> enderecoIpv4(std::string_view texto) {
    tcpip::Ipv4Address endereco;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto ponto = texto.find('.');
        const bool ultimo = i == 3;
        if (ultimo != (ponto == std::string_view::npos)) return std::nullopt;
        const auto campo = campoEndereco(texto.substr(0, ponto));
        if (!campo) return std::nullopt;
        endereco.bytes[i] = *campo;
        if (!ultimo) texto.remove_prefix(ponto + 1);
    }
    return endereco;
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
    const auto endereco = enderecoIpv4(texto.substr(0, doisPontos));
    const auto numero = porta(texto.substr(doisPontos + 1));
    if (!endereco || !numero) return std::nullopt;
    return tcpip::FullAddress{kInterfaceTunel, *endereco, *numero};
}

}  // namespace quro
