#include "tunnel/texto_endpoint.hpp"

#include <string>

#include "control/texto_endereco.hpp"
#include "tunnel/resolver_udp.hpp"

namespace quro {

namespace {

std::optional<EnderecoUdp> analisarLiteral(std::string_view texto) {
    const auto doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return std::nullopt;
    const auto porta = analisarPorta(texto.substr(doisPontos + 1));
    if (!porta) return std::nullopt;
    std::string_view host = texto.substr(0, doisPontos);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::string zona;
        if (const auto porcento = host.find('%'); porcento != std::string_view::npos) {
            zona = std::string(host.substr(porcento + 1));
            if (zona.empty()) return std::nullopt;
            host = host.substr(0, porcento);
        }
        const auto bytes = wg::parse_ipv6_text(host);
        if (!bytes) return std::nullopt;
        return EnderecoUdp::ipv6(*bytes, std::move(zona), *porta);
    }
    const auto bytes = wg::parse_ipv4_text(host);
    if (!bytes) return std::nullopt;
    return EnderecoUdp::ipv4(*bytes, *porta);
}

struct HostPorta {
    std::string host;
    std::string porta;
};

std::expected<HostPorta, wg::Error> separarHostPorta(std::string_view texto) {
    auto falha = [&](std::string_view motivo) {
        return std::unexpected(
            wg::Error::other("address " + std::string(texto) + ": " + std::string(motivo)));
    };
    if (!texto.empty() && texto.front() == '[') {
        const auto fecha = texto.find(']');
        if (fecha == std::string_view::npos) return falha("missing ']' in address");
        if (fecha + 1 >= texto.size()) return falha("missing port in address");
        if (texto[fecha + 1] != ':') return falha("unexpected ']' in address");
        return HostPorta{std::string(texto.substr(1, fecha - 1)),
                         std::string(texto.substr(fecha + 2))};
    }
    const auto doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return falha("missing port in address");
    const std::string_view host = texto.substr(0, doisPontos);
    if (host.find(':') != std::string_view::npos) return falha("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
        return falha("unexpected '[' in address");
    return HostPorta{std::string(host), std::string(texto.substr(doisPontos + 1))};
}

bool soDigitos(std::string_view texto) {
    if (texto.empty()) return false;
    for (char c : texto) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::expected<std::uint16_t, wg::Error> portaDe(const std::string& porta) {
    if (soDigitos(porta)) {
        if (const auto numero = analisarPorta(porta)) return *numero;
        return std::unexpected(wg::Error::other("address " + porta + ": invalid port"));
    }
    return resolverServicoUdp(porta);
}

}  // namespace

std::optional<EnderecoUdp> analisarEndpointLiteral(std::string_view texto) {
    return analisarLiteral(texto);
}

bool enderecoPorNome(std::string_view texto) {
    if (texto.empty() || analisarLiteral(texto)) return false;
    auto partes = separarHostPorta(texto);
    return partes && !partes->host.empty();
}

std::expected<EnderecoUdp, wg::Error> analisarEndpointUdp(std::string_view texto) {
    if (texto.empty()) return EnderecoUdp{};
    if (auto literal = analisarLiteral(texto)) return std::move(*literal);

    auto partes = separarHostPorta(texto);
    if (!partes) return std::unexpected(partes.error());
    if (partes->host.empty()) {
        auto porta = portaDe(partes->porta);
        if (!porta) return std::unexpected(porta.error());
        EnderecoUdp nenhum;
        nenhum.porta = *porta;
        return nenhum;
    }
    if (soDigitos(partes->porta) && !analisarPorta(partes->porta)) {
        return std::unexpected(wg::Error::other("address " + partes->porta + ": invalid port"));
    }
    auto resolvido = resolverUdp4(partes->host, partes->porta);
    if (!resolvido) return std::unexpected(resolvido.error());
    return resolvido->semMapeamento();
}

}  // namespace quro
