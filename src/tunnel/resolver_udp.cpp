#include "tunnel/resolver_udp.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "os_sockets.hpp"

namespace quro {

namespace {

struct LiberarAddrinfo {
    void operator()(addrinfo* lista) const { freeaddrinfo(lista); }
};
using ListaAddrinfo = std::unique_ptr<addrinfo, LiberarAddrinfo>;

std::expected<ListaAddrinfo, wg::Error> consultar(const char* host, const char* servico,
                                                  const std::string& assunto) {
    os::start_sockets();
    addrinfo dicas{};
    dicas.ai_family = AF_INET;
    dicas.ai_socktype = SOCK_DGRAM;
    dicas.ai_protocol = IPPROTO_UDP;
    addrinfo* bruta = nullptr;
    const int codigo = getaddrinfo(host, servico, &dicas, &bruta);
    const int errnoSalvo = errno;
    ListaAddrinfo lista(bruta);
    if (codigo != 0)
        return std::unexpected(wg::Error::other("lookup " + assunto + ": " +
                                                os::resolver_error_text(codigo, errnoSalvo)));
    return lista;
}

}  // namespace

std::expected<EnderecoUdp, wg::Error> resolverUdp4(const std::string& host,
                                                   const std::string& servico) {
    auto lista = consultar(host.c_str(), servico.c_str(), host);
    if (!lista) return std::unexpected(lista.error());
    for (const addrinfo* entrada = lista->get(); entrada != nullptr; entrada = entrada->ai_next) {
        if (entrada->ai_family != AF_INET || entrada->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in endereco{};
        std::memcpy(&endereco, entrada->ai_addr, sizeof endereco);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &endereco.sin_addr, 4);
        return EnderecoUdp::ipv4(bytes, ntohs(endereco.sin_port));
    }
    return std::unexpected(wg::Error::other("lookup " + host + ": no suitable address found"));
}

std::expected<std::uint16_t, wg::Error> resolverServicoUdp(const std::string& servico) {
    auto lista = consultar(nullptr, servico.c_str(), "udp/" + servico);
    if (!lista) return std::unexpected(lista.error());
    const addrinfo* entrada = lista->get();
    if (entrada == nullptr || entrada->ai_family != AF_INET ||
        entrada->ai_addrlen < sizeof(sockaddr_in)) {
        return std::unexpected(wg::Error::other("lookup udp/" + servico + ": unknown port"));
    }
    sockaddr_in endereco{};
    std::memcpy(&endereco, entrada->ai_addr, sizeof endereco);
    return ntohs(endereco.sin_port);
}

}  // namespace quro
