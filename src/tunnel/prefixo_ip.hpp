#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quro {

/// An IPv4 or IPv6 prefix as written in the configuration.
struct PrefixoIp {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> endereco{};  ///< IPv4 uses the first 4 bytes
    int comprimento = 0;
};

/// Dotted IPv4: four decimal fields 0-255, no leading zeros.
std::expected<std::array<std::uint8_t, 4>, std::string> analisarIpv4(std::string_view texto);

/// "address/length" split at the last "/", the length without sign or leading
/// zero; IPv4 with 0-32 or IPv6 (standard colon form, no zone) with 0-128. The
/// error describes the fault and names the text.
std::expected<PrefixoIp, std::string> analisarPrefixo(std::string_view texto);

}  // namespace quro
