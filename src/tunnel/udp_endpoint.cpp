#include "tunnel/udp_endpoint.hpp"

namespace quro {

std::vector<std::uint8_t> UdpEndpoint::dst_to_bytes() const {
    std::vector<std::uint8_t> out;
    switch (destino_.familia) {
        case EnderecoUdp::Familia::nenhuma:
            break;
        case EnderecoUdp::Familia::ipv4:
            out.assign(destino_.bytes.begin(), destino_.bytes.begin() + 4);
            break;
        case EnderecoUdp::Familia::ipv6:
            out.reserve(16 + destino_.zona.size() + 2);
            out.assign(destino_.bytes.begin(), destino_.bytes.end());
            out.insert(out.end(), destino_.zona.begin(), destino_.zona.end());
            break;
    }
    out.push_back(static_cast<std::uint8_t>(destino_.porta & 0xff));
    out.push_back(static_cast<std::uint8_t>(destino_.porta >> 8));
    return out;
}

}  // namespace quro
