// Parsers that promise the same rule must agree: every allowed prefix the
// program passes on must be one the engine reads, as the same address; the
// program's IPv4 prefix reader and its allowed-prefix check must agree on
// IPv4 text; and its dotted-address reader must agree with the system's.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/endereco_ipv4.hpp"
#include "control/prefixo_ipv4.hpp"
#include "ip_prefix.hpp"
#include "tunnel/prefixo_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view texto(reinterpret_cast<const char*>(data), size);

    const bool programa = quro::verificarPrefixo(texto).has_value();
    const auto motor = wg::IpPrefix::parse(texto);
    if (programa && !motor) std::abort();

    const auto ipv4 = quro::analisarPrefixoIpv4(texto);
    const bool forma_ipv4 = texto.substr(0, texto.rfind('/')).find(':') == std::string_view::npos;
    if (ipv4.has_value() != (programa && forma_ipv4)) std::abort();
    if (ipv4) {
        if (!motor || motor->is_v6 || motor->length != ipv4->comprimento) std::abort();
        if (!std::equal(ipv4->endereco.begin(), ipv4->endereco.end(), motor->address.begin()))
            std::abort();
    }

    if (texto.find('\0') == std::string_view::npos) {
        const std::string copia(texto);
        std::array<std::uint8_t, 4> sistema{};
        const bool pelo_sistema = ::inet_pton(AF_INET, copia.c_str(), sistema.data()) == 1;
        const auto endereco = quro::analisarEnderecoIpv4(texto);
        if (endereco.has_value() != pelo_sistema) std::abort();
        if (endereco && *endereco != sistema) std::abort();
    }
    return 0;
}
