#include "ip_prefix.hpp"

#include <algorithm>
#include <charconv>

#include "wg/address_text.hpp"

namespace wg {

IpPrefix IpPrefix::v4(std::span<const std::uint8_t, 4> bytes, std::uint8_t length) noexcept {
    IpPrefix p;
    std::copy(bytes.begin(), bytes.end(), p.address.begin());
    p.length = std::min<std::uint8_t>(length, 32);
    return p;
}

IpPrefix IpPrefix::v6(std::span<const std::uint8_t, 16> bytes, std::uint8_t length) noexcept {
    IpPrefix p;
    std::copy(bytes.begin(), bytes.end(), p.address.begin());
    p.length = std::min<std::uint8_t>(length, 128);
    p.is_v6 = true;
    return p;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) noexcept {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view address_text = text.substr(0, slash);
    std::string_view length_text = text.substr(slash + 1);
    if (address_text.empty() || address_text.size() > 45 || length_text.empty() ||
        length_text.size() > 3)
        return std::nullopt;
    unsigned length = 0;
    auto [end, error] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (error != std::errc{} || end != length_text.data() + length_text.size()) return std::nullopt;

    IpPrefix p;
    p.is_v6 = address_text.find(':') != std::string_view::npos;
    if (p.is_v6) {
        const auto address = parse_ipv6_text(address_text);
        if (!address) return std::nullopt;
        std::ranges::copy(*address, p.address.begin());
    } else {
        const auto address = parse_ipv4_text(address_text);
        if (!address) return std::nullopt;
        std::ranges::copy(*address, p.address.begin());
    }
    if (length > max_length(p.is_v6)) return std::nullopt;
    p.length = static_cast<std::uint8_t>(length);
    return p;
}

IpPrefix IpPrefix::masked() const noexcept {
    IpPrefix p = *this;
    const std::size_t size = is_v6 ? 16 : 4;
    for (std::size_t i = 0; i < p.address.size(); ++i) {
        const std::size_t first_bit = 8 * i;
        if (i >= size || first_bit >= length) {
            p.address[i] = 0;
        } else if (first_bit + 8 > length) {
            const unsigned keep = static_cast<unsigned>(length - first_bit);
            p.address[i] = static_cast<std::uint8_t>(p.address[i] & (0xffu << (8 - keep)));
        }
    }
    return p;
}

std::string IpPrefix::to_string() const {
    const std::span<const std::uint8_t> bytes = address;
    return (is_v6 ? ipv6_text(bytes.first<16>()) : ipv4_text(bytes.first<4>())) + "/" +
           std::to_string(length);
}

bool IpPrefix::contains(std::span<const std::uint8_t> address_bytes) const noexcept {
    if (address_bytes.size() != (is_v6 ? 16u : 4u)) return false;
    IpPrefix other = *this;
    std::copy(address_bytes.begin(), address_bytes.end(), other.address.begin());
    return other.masked().address == masked().address;
}

}  // namespace wg
