// The configuration line from raw bytes to the checked configuration, then
// to the engine's configuration text: whatever the line holds, the text has
// exactly one line per value and only the keys the program writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/configuracao_verificada.hpp"
#include "tunnel/configuracao_motor.hpp"

namespace {

bool chaveConhecida(std::string_view chave) {
    for (std::string_view conhecida :
         {"private_key", "public_key", "endpoint", "persistent_keepalive_interval", "allowed_ip"}) {
        if (chave == conhecida) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view linha(reinterpret_cast<const char*>(data), size);
    auto verificada = quro::verificarConfiguracao(linha);
    if (!verificada) return 0;
    const auto& peer = verificada->registro.Peer;
    auto texto = quro::comporConfiguracaoMotor({
        .chavePrivadaHex = verificada->chavePrivadaHex.ver(),
        .chavePublicaHex = verificada->chavePublicaHex,
        .endpoint = peer.Endpoint,
        .persistent_keepalive = peer.PersistentKeepalive,
        .allowed_ips = &peer.AllowedIPs,
    });
    if (!texto) return 0;
    std::string_view resto(*texto);
    std::size_t linhas = 0;
    while (!resto.empty()) {
        const std::size_t fim = resto.find('\n');
        if (fim == std::string_view::npos) std::abort();  // the text ends with a line end
        const std::string_view linha_motor = resto.substr(0, fim);
        const std::size_t igual = linha_motor.find('=');
        if (igual == std::string_view::npos || !chaveConhecida(linha_motor.substr(0, igual)))
            std::abort();
        if (linha_motor.find('\0') != std::string_view::npos) std::abort();
        resto.remove_prefix(fim + 1);
        ++linhas;
    }
    if (linhas != 4 + peer.AllowedIPs.size()) std::abort();
    return 0;
}
