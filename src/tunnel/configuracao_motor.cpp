#include "tunnel/configuracao_motor.hpp"

#include <algorithm>

#include "control/texto_secreto.hpp"
#include "tunnel/prefixo_ip.hpp"

namespace quro {
namespace {

bool temCaractereDeControle(std::string_view texto) {
    return std::ranges::any_of(texto, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

/// A value that would end its line early, or be cut at a NUL by a reader of
/// C strings, could add lines of its own to the text.
bool quebraLinha(std::string_view valor) {
    return valor.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

/// Appends "chave=valor\n"; false, with nothing appended, when the value
/// holds a line end or a NUL, whatever the caller checked before.
bool acrescentarLinha(std::string& texto, std::string_view chave, std::string_view valor) {
    if (quebraLinha(valor)) return false;
    texto.append(chave).append("=").append(valor).append("\n");
    return true;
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
    const std::string keepalive =
        std::to_string(intervaloKeepalive(parametros.persistent_keepalive));
    const std::vector<std::string> semEntradas;
    const std::vector<std::string>& allowed_ips =
        parametros.allowed_ips ? *parametros.allowed_ips : semEntradas;
    for (const std::string& entrada : allowed_ips) {
        if (auto valido = verificarPrefixo(entrada); !valido) {
            return std::unexpected(Falha{"allowed_ips", valido.error()});
        }
    }

    // The text carries the private key: room for all of it is taken at once,
    // so no growth leaves a copy behind, and it is wiped on every refusal.
    constexpr std::size_t kFolgaPorLinha = 40;
    std::size_t tamanho = parametros.chavePrivadaHex.size() + parametros.chavePublicaHex.size() +
                          parametros.endpoint.size() + keepalive.size() + 5 * kFolgaPorLinha;
    for (const std::string& entrada : allowed_ips) tamanho += entrada.size() + kFolgaPorLinha;
    std::string texto;
    texto.reserve(tamanho);
    auto recusar = [&texto](Falha falha) {
        apagarTexto(texto);
        return std::unexpected(std::move(falha));
    };
    if (!acrescentarLinha(texto, "private_key", parametros.chavePrivadaHex) ||
        !acrescentarLinha(texto, "public_key", parametros.chavePublicaHex) ||
        !acrescentarLinha(texto, "endpoint", parametros.endpoint) ||
        !acrescentarLinha(texto, "persistent_keepalive_interval", keepalive)) {
        return recusar(Falha{"configurar WireGuard", "valor com fim de linha ou NUL"});
    }
    for (const std::string& entrada : allowed_ips) {
        if (!acrescentarLinha(texto, "allowed_ip", entrada)) {
            return recusar(Falha{"allowed_ips", "entrada com fim de linha ou NUL"});
        }
    }
    return texto;
}

}  // namespace quro
