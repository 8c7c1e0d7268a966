#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control/falha.hpp"

namespace quro {

/// What the engine's configuration text is composed from.
struct ParametrosMotor {
    std::string_view chavePrivadaHex;
    std::string_view chavePublicaHex;
    std::string_view endpoint;
    std::int64_t persistent_keepalive = 0;
    const std::vector<std::string>* allowed_ips = nullptr;
};

/// Keep-alive interval sent to the engine: the configured one, or 25 when below 1.
std::int64_t intervaloKeepalive(std::int64_t configurado);

/// The engine's configuration text, one "key=value\n" line each: private key,
/// gateway public key, endpoint, keep-alive, then one allowed_ip per entry.
/// Fails ("configurar WireGuard") for an endpoint holding a control character
/// and ("allowed_ips") for an entry that is not an IPv4 or IPv6 prefix.
std::expected<std::string, Falha> comporConfiguracaoMotor(const ParametrosMotor& parametros);

}  // namespace quro
