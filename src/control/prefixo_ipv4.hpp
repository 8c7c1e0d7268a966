#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quro {

/// An IPv4 prefix: the four address bytes in network order and the length.
struct PrefixoIpv4 {
    std::array<std::uint8_t, 4> endereco{};
    int comprimento = 0;

    friend bool operator==(const PrefixoIpv4&, const PrefixoIpv4&) = default;
};

/// Reads "a.b.c.d/n": four decimal fields 0-255 without leading zeros, the
/// last "/" of the text, then a length 0-32 without sign or leading zero (a
/// lone "0" is fine). Anything else, IPv6 forms included, gives nothing.
std::optional<PrefixoIpv4> analisarPrefixoIpv4(std::string_view texto);

}  // namespace quro
