#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wg {

/// An IPv4 or IPv6 prefix. `address` holds 4 (IPv4) or 16 (IPv6) bytes in
/// network order; bytes past the family's size are zero.
struct IpPrefix {
    std::array<std::uint8_t, 16> address{};
    std::uint8_t length = 0;
    bool is_v6 = false;

    static constexpr std::uint8_t max_length(bool v6) noexcept { return v6 ? 128 : 32; }

    static IpPrefix v4(std::span<const std::uint8_t, 4> bytes, std::uint8_t length) noexcept;
    static IpPrefix v6(std::span<const std::uint8_t, 16> bytes, std::uint8_t length) noexcept;

    /// Parses "address/length" (IPv4 dotted quad or IPv6 text). The host bits
    /// are kept as written; use masked() for the canonical form.
    static std::optional<IpPrefix> parse(std::string_view text) noexcept;

    /// The same prefix with every bit past `length` cleared.
    IpPrefix masked() const noexcept;

    /// "address/length", the address as ipv4_text or ipv6_text writes it.
    std::string to_string() const;

    bool contains(std::span<const std::uint8_t> address_bytes) const noexcept;

    auto operator<=>(const IpPrefix&) const = default;
};

}  // namespace wg
