#include "tunnel/udp_endpoint.hpp"

namespace quro {

std::vector<std::uint8_t> UdpEndpoint::dst_to_bytes() const {
    std::vector<std::uint8_t> out;
    switch (dst_.family) {
        case UdpAddress::Family::none:
            break;
        case UdpAddress::Family::ipv4:
            out.assign(dst_.bytes.begin(), dst_.bytes.begin() + 4);
            break;
        case UdpAddress::Family::ipv6:
            out.reserve(16 + dst_.zone.size() + 2);
            out.assign(dst_.bytes.begin(), dst_.bytes.end());
            out.insert(out.end(), dst_.zone.begin(), dst_.zone.end());
            break;
    }
    out.push_back(static_cast<std::uint8_t>(dst_.port & 0xff));
    out.push_back(static_cast<std::uint8_t>(dst_.port >> 8));
    return out;
}

}  // namespace quro
