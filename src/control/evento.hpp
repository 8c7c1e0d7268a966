#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quro {

/// A JSON object of integers, such as the `portas` map (destination -> port).
using ObjetoInteiros = std::map<std::string, std::int64_t>;

/// One value of an event: text, integer or an object of integers.
using ValorEvento = std::variant<std::string, std::int64_t, ObjetoInteiros>;

/// An event: key -> value. std::map keeps the keys in ascending byte order,
/// which is the order they are written in.
using Evento = std::map<std::string, ValorEvento>;

/// The event as one JSON line ending in "\n": no white space between tokens,
/// "<", ">" and "&" escaped, non-ASCII UTF-8 kept as is except U+2028 and
/// U+2029, control characters escaped, each invalid UTF-8 byte as \ufffd.
std::string codificarEvento(const Evento& evento);

Evento eventoErro(std::string mensagem);
Evento eventoPronto(ObjetoInteiros portas);
Evento eventoEstado(std::int64_t ultimoHandshake);

}  // namespace quro
