#include "tunnel/texto_endpoint.hpp"

#include <string>

#include "control/endereco_ipv4.hpp"
#include "tunnel/resolver_udp.hpp"

namespace quro {

namespace {

std::optional<EnderecoUdp> analisarLiteral(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = analisarPorta(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::string zone;
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            zone = std::string(host.substr(percent + 1));
            if (zone.empty()) return std::nullopt;
            host = host.substr(0, percent);
        }
        const auto bytes = analisarIpv6(host);
        if (!bytes) return std::nullopt;
        return EnderecoUdp::ipv6(*bytes, std::move(zone), *port);
    }
    const auto bytes = analisarEnderecoIpv4(host);
    if (!bytes) return std::nullopt;
    return EnderecoUdp::ipv4(*bytes, *port);
}

struct HostPorta {
    std::string host;
    std::string porta;
};

std::expected<HostPorta, wg::Error> separarHostPorta(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            wg::Error::other("address " + std::string(text) + ": " + std::string(why)));
    };
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 >= text.size()) return fail("missing port in address");
        if (text[close + 1] != ':') return fail("unexpected ']' in address");
        return HostPorta{std::string(text.substr(1, close - 1)),
                         std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
        return fail("unexpected '[' in address");
    return HostPorta{std::string(host), std::string(text.substr(colon + 1))};
}

bool soDigitos(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::expected<std::uint16_t, wg::Error> portaDe(const std::string& port) {
    if (soDigitos(port)) {
        if (const auto number = analisarPorta(port)) return *number;
        return std::unexpected(wg::Error::other("address " + port + ": invalid port"));
    }
    return resolverServicoUdp(port);
}

}  // namespace

std::expected<EnderecoUdp, wg::Error> analisarEndpointUdp(std::string_view text) {
    if (text.empty()) return EnderecoUdp{};
    if (auto literal = analisarLiteral(text)) return std::move(*literal);

    auto parts = separarHostPorta(text);
    if (!parts) return std::unexpected(parts.error());
    if (parts->host.empty()) {
        auto port = portaDe(parts->porta);
        if (!port) return std::unexpected(port.error());
        EnderecoUdp none;
        none.porta = *port;
        return none;
    }
    if (soDigitos(parts->porta) && !analisarPorta(parts->porta)) {
        return std::unexpected(wg::Error::other("address " + parts->porta + ": invalid port"));
    }
    auto resolved = resolverUdp4(parts->host, parts->porta);
    if (!resolved) return std::unexpected(resolved.error());
    return resolved->semMapeamento();
}

}  // namespace quro
