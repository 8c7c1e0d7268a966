#include "ip_prefix.hpp"

#include <algorithm>
#include <charconv>

#include "os_sockets.hpp"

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

    // The system's parser stops at a NUL: it sees the text only once every
    // byte is known to be a digit, a hex digit, '.' or ':'.
    IpPrefix p;
    p.is_v6 = address_text.find(':') != std::string_view::npos;
    const bool address_alphabet = std::ranges::all_of(address_text, [&](char c) {
        const bool digit = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        return digit || c == '.' || (p.is_v6 && (hex || c == ':'));
    });
    if (!address_alphabet) return std::nullopt;
    char buffer[46] = {};
    std::copy(address_text.begin(), address_text.end(), buffer);
    if (inet_pton(p.is_v6 ? AF_INET6 : AF_INET, buffer, p.address.data()) != 1) return std::nullopt;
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
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(is_v6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer) == nullptr)
        return {};
    return std::string(buffer) + "/" + std::to_string(length);
}

bool IpPrefix::contains(std::span<const std::uint8_t> address_bytes) const noexcept {
    if (address_bytes.size() != (is_v6 ? 16u : 4u)) return false;
    IpPrefix other = *this;
    std::copy(address_bytes.begin(), address_bytes.end(), other.address.begin());
    return other.masked().address == masked().address;
}

}  // namespace wg
