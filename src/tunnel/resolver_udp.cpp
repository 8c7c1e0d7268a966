#include "tunnel/resolver_udp.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "os_sockets.hpp"

namespace quro {

namespace {

struct LiberarAddrinfo {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using ListaAddrinfo = std::unique_ptr<addrinfo, LiberarAddrinfo>;

std::expected<ListaAddrinfo, wg::Error> consultar(const char* host, const char* service,
                                                  const std::string& subject) {
    os::start_sockets();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* raw = nullptr;
    const int code = getaddrinfo(host, service, &hints, &raw);
    const int saved_errno = errno;
    ListaAddrinfo list(raw);
    if (code != 0)
        return std::unexpected(wg::Error::other("lookup " + subject + ": " +
                                                os::resolver_error_text(code, saved_errno)));
    return list;
}

}  // namespace

std::expected<EnderecoUdp, wg::Error> resolverUdp4(const std::string& host,
                                                   const std::string& service) {
    auto list = consultar(host.c_str(), service.c_str(), host);
    if (!list) return std::unexpected(list.error());
    for (const addrinfo* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, sizeof address);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &address.sin_addr, 4);
        return EnderecoUdp::ipv4(bytes, ntohs(address.sin_port));
    }
    return std::unexpected(wg::Error::other("lookup " + host + ": no suitable address found"));
}

std::expected<std::uint16_t, wg::Error> resolverServicoUdp(const std::string& service) {
    auto list = consultar(nullptr, service.c_str(), "udp/" + service);
    if (!list) return std::unexpected(list.error());
    const addrinfo* entry = list->get();
    if (entry == nullptr || entry->ai_family != AF_INET ||
        entry->ai_addrlen < sizeof(sockaddr_in)) {
        return std::unexpected(wg::Error::other("lookup udp/" + service + ": unknown port"));
    }
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof address);
    return ntohs(address.sin_port);
}

}  // namespace quro
