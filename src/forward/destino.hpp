#pragma once

#include <optional>
#include <string_view>

#include "tcpip/address.hpp"

namespace quro {

/// The stack's one interface, which carries the tunnel: every destination is
/// reached through it.
inline constexpr tcpip::NicId kInterfaceTunel = 1;

/// Reads a destination "a.b.c.d:porta": four decimal fields 0-255 without
/// leading zeros, the last ":" of the text, then one or more decimal digits
/// (leading zeros allowed) worth 0-65535. Anything else, IPv6 included, gives
/// nothing. The result is addressed through kInterfaceTunel.
std::optional<tcpip::FullAddress> analisarDestino(std::string_view texto);

}  // namespace quro
