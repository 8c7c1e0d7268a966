#include "tunnel/udp_endpoint.hpp"

namespace quro {

std::vector<std::uint8_t> UdpEndpoint::dst_to_bytes() const {
    std::vector<std::uint8_t> saida;
    switch (destino_.familia) {
        case EnderecoUdp::Familia::nenhuma:
            break;
        case EnderecoUdp::Familia::ipv4:
            saida.assign(destino_.bytes.begin(), destino_.bytes.begin() + 4);
            break;
        case EnderecoUdp::Familia::ipv6:
            saida.reserve(16 + destino_.zona.size() + 2);
            saida.assign(destino_.bytes.begin(), destino_.bytes.end());
            saida.insert(saida.end(), destino_.zona.begin(), destino_.zona.end());
            break;
    }
    saida.push_back(static_cast<std::uint8_t>(destino_.porta & 0xff));
    saida.push_back(static_cast<std::uint8_t>(destino_.porta >> 8));
    return saida;
}

}  // namespace quro
