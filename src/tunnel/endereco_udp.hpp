#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// A UDP peer address: IPv4, IPv6 (with an optional zone) or none at all, and
/// a port. Plain data; the transport's endpoints and its socket seam share it.
struct EnderecoUdp {
    enum class Familia : std::uint8_t { nenhuma, ipv4, ipv6 };

    Familia familia = Familia::nenhuma;
    /// IPv4 in the first 4 bytes; IPv6 in all 16. Network order.
    std::array<std::uint8_t, 16> bytes{};
    std::string zona;
    std::uint16_t porta = 0;

    static EnderecoUdp ipv4(std::array<std::uint8_t, 4> endereco, std::uint16_t porta);
    static EnderecoUdp ipv6(const std::array<std::uint8_t, 16>& endereco, std::string zona,
                            std::uint16_t porta);

    /// ::ffff:a.b.c.d
    bool eIpv4Mapeado() const;
    /// The plain IPv4 form of a mapped address; any other address unchanged.
    EnderecoUdp semMapeamento() const;

    /// "a.b.c.d", "v6text" or "v6text%zone"; empty when there is no address.
    std::string textoIp() const;
    /// "a.b.c.d:port", "[v6text%zone]:port", or ":port" without an address.
    std::string texto() const;

    friend bool operator==(const EnderecoUdp&, const EnderecoUdp&) = default;
};

}  // namespace quro
