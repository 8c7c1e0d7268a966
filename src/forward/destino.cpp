#include "forward/destino.hpp"

#include <cstdint>

#include "control/texto_endereco.hpp"

namespace quro {
std::optional<tcpip::FullAddress> analisarDestino(std::string_view texto) {
    const auto doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return std::nullopt;
    const auto endereco = wg::parse_ipv4_text(texto.substr(0, doisPontos));
    const auto numero = analisarPorta(texto.substr(doisPontos + 1));
    if (!endereco || !numero) return std::nullopt;
    return tcpip::FullAddress{kInterfaceTunel, tcpip::Ipv4Address{*endereco}, *numero};
}

}  // namespace quro
