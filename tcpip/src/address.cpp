#include "tcpip/address.hpp"

namespace tcpip {

std::string Ipv4Address::to_string() const {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) s += '.';
        s += std::to_string(bytes[i]);
    }
    return s;
}

}  // namespace tcpip
