#pragma once

#include <cstdint>
#include <string_view>

namespace quro {

/// The last handshake time (Unix seconds) from the engine's status text: the
/// first "last_handshake_time_sec=" line, parsed as a signed decimal; a value
/// that is not a number gives 0, one beyond 64 bits the nearest limit, and no
/// such line gives 0.
std::int64_t ultimoHandshake(std::string_view textoEstado);

}  // namespace quro
