#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "tunnel/endereco_udp.hpp"
#include "wg/error.hpp"

namespace quro {

/// Turns endpoint text into an address. A literal comes first: dotted IPv4,
/// ":" (the last one), a port; or "[IPv6(%zone)]:port", kept exactly as
/// written (a mapped IPv4 stays mapped). Anything else is split into host and
/// port and resolved for IPv4 UDP. An empty text, or an empty host, gives an
/// address of family none (port 0 for the empty text).
std::expected<EnderecoUdp, wg::Error> analisarEndpointUdp(std::string_view texto);

/// The literal forms above alone, never looked up: none for any other text.
std::optional<EnderecoUdp> analisarEndpointLiteral(std::string_view texto);

/// Whether the text names its host rather than writing its address: not a
/// literal, a host part that is not empty, a port. Only such an endpoint can
/// resolve to another address later.
bool enderecoPorNome(std::string_view texto);

}  // namespace quro
