// Parsers that promise the same rule must agree: every allowed prefix the
// program passes on must be one the engine reads, as the same address; the
// program's IPv4 prefix reader and its allowed-prefix check must agree on
// IPv4 text; and the dotted-address reader both use must agree with the system's.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/prefixo_ipv4.hpp"
#include "ip_prefix.hpp"
#include "tunnel/prefixo_ip.hpp"
#include "wg/address_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const bool by_program = quro::verificarPrefixo(text).has_value();
    const auto by_engine = wg::IpPrefix::parse(text);
    if (by_program && !by_engine) std::abort();

    const auto ipv4 = quro::analisarPrefixoIpv4(text);
    const bool ipv4_form = text.substr(0, text.rfind('/')).find(':') == std::string_view::npos;
    if (ipv4.has_value() != (by_program && ipv4_form)) std::abort();
    if (ipv4) {
        if (!by_engine || by_engine->is_v6 || by_engine->length != ipv4->comprimento) std::abort();
        if (!std::equal(ipv4->endereco.begin(), ipv4->endereco.end(), by_engine->address.begin()))
            std::abort();
    }

    if (text.find('\0') == std::string_view::npos) {
        const std::string copy(text);
        std::array<std::uint8_t, 4> system_bytes{};
        const bool by_system = ::inet_pton(AF_INET, copy.c_str(), system_bytes.data()) == 1;
        const auto address = wg::parse_ipv4_text(text);
        if (address.has_value() != by_system) std::abort();
        if (address && *address != system_bytes) std::abort();
    }
    return 0;
}
