#pragma once

#include <optional>
#include <string_view>

#include "tunnel/endereco_udp.hpp"

namespace quro {

/// The peer's endpoint from the engine's status text: the first "endpoint="
/// line, read as the literal address the engine writes there. None without
/// such a line or with a value that is not a literal (it is never looked up).
std::optional<EnderecoUdp> endpointDoEstado(std::string_view textoEstado);

}  // namespace quro
