#include "tunnel/prefixo_ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace quro {
namespace {

bool soDigitos(std::string_view texto) {
    return !texto.empty() && std::ranges::all_of(texto, [](char c) { return c >= '0' && c <= '9'; });
}

/// A decimal without sign or leading zero (a lone "0" allowed), at most `maximo`.
std::optional<int> decimalCanonico(std::string_view texto, int maximo) {
    if (!soDigitos(texto) || texto.size() > 3 || (texto.size() > 1 && texto.front() == '0')) {
        return std::nullopt;
    }
    int valor = 0;
    for (char c : texto) valor = valor * 10 + (c - '0');
    if (valor > maximo) return std::nullopt;
    return valor;
}

std::string falhaPrefixo(std::string_view texto, std::string_view motivo) {
    std::string erro = "prefixo \"";
    erro.append(texto).append("\" inválido: ").append(motivo);
    return erro;
}

}  // namespace

std::expected<std::array<std::uint8_t, 4>, std::string> analisarIpv4(std::string_view texto) {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::size_t ponto = texto.find('.');
        bool ultimo = i + 1 == bytes.size();
        if (ultimo != (ponto == std::string_view::npos)) return std::unexpected("endereço IPv4 malformado");
        std::optional<int> campo = decimalCanonico(texto.substr(0, ponto), 255);
        if (!campo) return std::unexpected("endereço IPv4 malformado");
        bytes[i] = static_cast<std::uint8_t>(*campo);
        if (!ultimo) texto.remove_prefix(ponto + 1);
    }
    return bytes;
}

std::expected<PrefixoIp, std::string> analisarPrefixo(std::string_view texto) {
    std::size_t barra = texto.rfind('/');
    if (barra == std::string_view::npos) return std::unexpected(falhaPrefixo(texto, "falta \"/\""));
    std::string_view endereco = texto.substr(0, barra);
    std::string_view comprimento = texto.substr(barra + 1);

    PrefixoIp prefixo;
    if (endereco.find(':') == std::string_view::npos) {
        auto ipv4 = analisarIpv4(endereco);
        if (!ipv4) return std::unexpected(falhaPrefixo(texto, ipv4.error()));
        std::ranges::copy(*ipv4, prefixo.endereco.begin());
    } else {
        std::string copia(endereco);
        if (copia.find('%') != std::string::npos ||
            ::inet_pton(AF_INET6, copia.c_str(), prefixo.endereco.data()) != 1) {
            return std::unexpected(falhaPrefixo(texto, "endereço IPv6 malformado"));
        }
        prefixo.ipv6 = true;
    }
    std::optional<int> bits = decimalCanonico(comprimento, prefixo.ipv6 ? 128 : 32);
    if (!bits) return std::unexpected(falhaPrefixo(texto, "comprimento inválido"));
    prefixo.comprimento = *bits;
    return prefixo;
}

}  // namespace quro
