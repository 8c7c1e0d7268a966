#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tunnel/endereco_udp.hpp"
#include "wg/error.hpp"

namespace quro {

/// Resolves a host name and a port (number or service name) for IPv4 UDP
/// through the operating system's resolver; the first IPv4 address found.
/// Errors carry the resolver's own description.
std::expected<EnderecoUdp, wg::Error> resolverUdp4(const std::string& host,
                                                   const std::string& servico);

/// The port of a service name for UDP, through the same resolver.
std::expected<std::uint16_t, wg::Error> resolverServicoUdp(const std::string& servico);

}  // namespace quro
