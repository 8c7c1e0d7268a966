#include "tunnel/endereco_udp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "os_sockets.hpp"

namespace quro {

namespace {

constexpr std::array<std::uint8_t, 12> kPrefixoMapeado{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

EnderecoUdp EnderecoUdp::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port_number) {
    EnderecoUdp a;
    a.familia = Familia::ipv4;
    std::copy(address.begin(), address.end(), a.bytes.begin());
    a.porta = port_number;
    return a;
}

EnderecoUdp EnderecoUdp::ipv6(const std::array<std::uint8_t, 16>& address, std::string textoZona,
                              std::uint16_t port_number) {
    EnderecoUdp a;
    a.familia = Familia::ipv6;
    a.bytes = address;
    a.zona = std::move(textoZona);
    a.porta = port_number;
    return a;
}

bool EnderecoUdp::eIpv4Mapeado() const {
    return familia == Familia::ipv6 &&
           std::equal(kPrefixoMapeado.begin(), kPrefixoMapeado.end(), bytes.begin());
}

EnderecoUdp EnderecoUdp::semMapeamento() const {
    if (!eIpv4Mapeado()) return *this;
    return ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}, porta);
}

std::string EnderecoUdp::textoIp() const {
    std::string out;
    switch (familia) {
        case Familia::nenhuma:
            break;
        case Familia::ipv4:
            for (std::size_t i = 0; i < 4; ++i) {
                if (i > 0) out.push_back('.');
                out.append(std::to_string(bytes[i]));
            }
            break;
        case Familia::ipv6: {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
            out.append(text);
            if (!zona.empty()) {
                out.push_back('%');
                out.append(zona);
            }
            break;
        }
    }
    return out;
}

std::string EnderecoUdp::texto() const {
    std::string out;
    if (familia == Familia::ipv6) out.push_back('[');
    out.append(textoIp());
    if (familia == Familia::ipv6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(porta));
    return out;
}

std::optional<std::array<std::uint8_t, 16>> analisarIpv6(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::uint16_t> analisarPorta(std::string_view text) {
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
