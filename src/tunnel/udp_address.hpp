#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// A UDP peer address: IPv4, IPv6 (with an optional zone) or none at all, and
/// a port. Plain data; the transport's endpoints and its socket seam share it.
struct UdpAddress {
    enum class Family : std::uint8_t { none, ipv4, ipv6 };

    Family family = Family::none;
    /// IPv4 in the first 4 bytes; IPv6 in all 16. Network order.
    std::array<std::uint8_t, 16> bytes{};
    std::string zone;
    std::uint16_t port = 0;

    static UdpAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
    static UdpAddress ipv6(const std::array<std::uint8_t, 16>& address, std::string zone,
                           std::uint16_t port);

    /// ::ffff:a.b.c.d
    bool is_v4_mapped() const;
    /// The plain IPv4 form of a mapped address; any other address unchanged.
    UdpAddress unmapped() const;

    /// "a.b.c.d", "v6text" or "v6text%zone"; empty when there is no address.
    std::string ip_text() const;
    /// "a.b.c.d:port", "[v6text%zone]:port", or ":port" without an address.
    std::string to_string() const;

    friend bool operator==(const UdpAddress&, const UdpAddress&) = default;
};

/// Four decimal fields 0-255 separated by ".", no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);

/// Standard IPv6 text (no brackets, no zone).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text);

/// One or more decimal digits, leading zeros allowed, value 0-65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view text);

}  // namespace quro
