#include "tunnel/udp_address.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "os_sockets.hpp"

namespace quro {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

UdpAddress UdpAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port_number) {
    UdpAddress a;
    a.family = Family::ipv4;
    std::copy(address.begin(), address.end(), a.bytes.begin());
    a.port = port_number;
    return a;
}

UdpAddress UdpAddress::ipv6(const std::array<std::uint8_t, 16>& address, std::string zone_text,
                            std::uint16_t port_number) {
    UdpAddress a;
    a.family = Family::ipv6;
    a.bytes = address;
    a.zone = std::move(zone_text);
    a.port = port_number;
    return a;
}

bool UdpAddress::is_v4_mapped() const {
    return family == Family::ipv6 &&
           std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

UdpAddress UdpAddress::unmapped() const {
    if (!is_v4_mapped()) return *this;
    return ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}, port);
}

std::string UdpAddress::ip_text() const {
    std::string out;
    switch (family) {
        case Family::none:
            break;
        case Family::ipv4:
            for (std::size_t i = 0; i < 4; ++i) {
                if (i > 0) out.push_back('.');
                out.append(std::to_string(bytes[i]));
            }
            break;
        case Family::ipv6: {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
            out.append(text);
            if (!zone.empty()) {
                out.push_back('%');
                out.append(zone);
            }
            break;
        }
    }
    return out;
}

std::string UdpAddress::to_string() const {
    std::string out;
    if (family == Family::ipv6) out.push_back('[');
    out.append(ip_text());
    if (family == Family::ipv6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t field = 0; field < 4; ++field) {
        if (field > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            ++digits;
        }
        if (digits == 0 || digits > 3) return std::nullopt;
        if (digits > 1 && text.front() == '0') return std::nullopt;
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255) return std::nullopt;
        out[field] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace quro
