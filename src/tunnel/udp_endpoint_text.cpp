#include "tunnel/udp_endpoint_text.hpp"

#include <string>

#include "tunnel/socket_resolve.hpp"

namespace quro {

namespace {

std::optional<UdpAddress> parse_literal(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port_digits(text.substr(colon + 1));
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
        const auto bytes = parse_ipv6_text(host);
        if (!bytes) return std::nullopt;
        return UdpAddress::ipv6(*bytes, std::move(zone), *port);
    }
    const auto bytes = parse_dotted_ipv4(host);
    if (!bytes) return std::nullopt;
    return UdpAddress::ipv4(*bytes, *port);
}

struct HostPort {
    std::string host;
    std::string port;
};

std::expected<HostPort, wg::Error> split_host_port(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            wg::Error::other("address " + std::string(text) + ": " + std::string(why)));
    };
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 >= text.size()) return fail("missing port in address");
        if (text[close + 1] != ':') return fail("unexpected ']' in address");
        return HostPort{std::string(text.substr(1, close - 1)),
                        std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
        return fail("unexpected '[' in address");
    return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::expected<std::uint16_t, wg::Error> port_of(const std::string& port) {
    if (all_digits(port)) {
        if (const auto number = parse_port_digits(port)) return *number;
        return std::unexpected(wg::Error::other("address " + port + ": invalid port"));
    }
    return resolve_udp_service(port);
}

}  // namespace

std::expected<UdpAddress, wg::Error> parse_udp_endpoint(std::string_view text) {
    if (text.empty()) return UdpAddress{};
    if (auto literal = parse_literal(text)) return std::move(*literal);

    auto parts = split_host_port(text);
    if (!parts) return std::unexpected(parts.error());
    if (parts->host.empty()) {
        auto port = port_of(parts->port);
        if (!port) return std::unexpected(port.error());
        UdpAddress none;
        none.port = *port;
        return none;
    }
    if (all_digits(parts->port) && !parse_port_digits(parts->port)) {
        return std::unexpected(wg::Error::other("address " + parts->port + ": invalid port"));
    }
    auto resolved = resolve_udp4(parts->host, parts->port);
    if (!resolved) return std::unexpected(resolved.error());
    return resolved->unmapped();
}

}  // namespace quro
