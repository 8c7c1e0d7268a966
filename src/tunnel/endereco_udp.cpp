#include "tunnel/endereco_udp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "os_sockets.hpp"

namespace quro {

namespace {

constexpr std::array<std::uint8_t, 12> kPrefixoMapeado{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

EnderecoUdp EnderecoUdp::ipv4(std::array<std::uint8_t, 4> endereco, std::uint16_t numeroPorta) {
    EnderecoUdp a;
    a.familia = Familia::ipv4;
    std::copy(endereco.begin(), endereco.end(), a.bytes.begin());
    a.porta = numeroPorta;
    return a;
}

EnderecoUdp EnderecoUdp::ipv6(const std::array<std::uint8_t, 16>& endereco, std::string textoZona,
                              std::uint16_t numeroPorta) {
    EnderecoUdp a;
    a.familia = Familia::ipv6;
    a.bytes = endereco;
    a.zona = std::move(textoZona);
    a.porta = numeroPorta;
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
    std::string saida;
    switch (familia) {
        case Familia::nenhuma:
            break;
        case Familia::ipv4:
            for (std::size_t i = 0; i < 4; ++i) {
                if (i > 0) saida.push_back('.');
                saida.append(std::to_string(bytes[i]));
            }
            break;
        case Familia::ipv6: {
            char textoV6[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, bytes.data(), textoV6, sizeof textoV6);
            saida.append(textoV6);
            if (!zona.empty()) {
                saida.push_back('%');
                saida.append(zona);
            }
            break;
        }
    }
    return saida;
}

std::string EnderecoUdp::texto() const {
    std::string saida;
    if (familia == Familia::ipv6) saida.push_back('[');
    saida.append(textoIp());
    if (familia == Familia::ipv6) saida.push_back(']');
    saida.push_back(':');
    saida.append(std::to_string(porta));
    return saida;
}

}  // namespace quro
