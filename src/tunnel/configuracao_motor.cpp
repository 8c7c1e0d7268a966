#include "tunnel/configuracao_motor.hpp"

#include <algorithm>

#include "tunnel/prefixo_ip.hpp"

namespace quro {
namespace {

bool temCaractereDeControle(std::string_view texto) {
    return std::ranges::any_of(texto, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

std::int64_t intervaloKeepalive(std::int64_t configurado) {
    return configurado >= 1 ? configurado : 25;
}

std::expected<std::string, Falha> comporConfiguracaoMotor(const ParametrosMotor& parametros) {
    if (temCaractereDeControle(parametros.endpoint)) {
        return std::unexpected(
            Falha{"configurar WireGuard", "endpoint contém caractere de controle"});
    }
    std::string texto;
    texto.append("private_key=").append(parametros.chave_privada_hex).append("\n");
    texto.append("public_key=").append(parametros.chave_publica_hex).append("\n");
    texto.append("endpoint=").append(parametros.endpoint).append("\n");
    texto.append("persistent_keepalive_interval=")
        .append(std::to_string(intervaloKeepalive(parametros.persistent_keepalive)))
        .append("\n");
    if (parametros.allowed_ips) {
        for (const std::string& entrada : *parametros.allowed_ips) {
            if (auto valido = verificarPrefixo(entrada); !valido) {
                return std::unexpected(Falha{"allowed_ips", valido.error()});
            }
            texto.append("allowed_ip=").append(entrada).append("\n");
        }
    }
    return texto;
}

}  // namespace quro
