// The configuration line from raw bytes to the checked configuration, then
// to the engine's configuration text: whatever the line holds, the text has
// exactly one line per value and only the keys the program writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/configuracao_verificada.hpp"
#include "tunnel/configuracao_motor.hpp"

namespace {

bool known_key(std::string_view key) {
    for (std::string_view known :
         {"private_key", "public_key", "endpoint", "persistent_keepalive_interval", "allowed_ip"}) {
        if (key == known) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto checked = quro::verificarConfiguracao(line);
    if (!checked) return 0;
    const auto& peer = checked->registro.Peer;
    auto text = quro::comporConfiguracaoMotor({
        .chavePrivadaHex = checked->chavePrivadaHex.ver(),
        .chavePublicaHex = checked->chavePublicaHex,
        .endpoint = peer.Endpoint,
        .persistent_keepalive = peer.PersistentKeepalive,
        .allowed_ips = &peer.AllowedIPs,
    });
    if (!text) return 0;
    std::string_view rest(*text);
    std::size_t lines = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) std::abort();  // the text ends with a line end
        const std::string_view engine_line = rest.substr(0, end);
        const std::size_t equals = engine_line.find('=');
        if (equals == std::string_view::npos || !known_key(engine_line.substr(0, equals)))
            std::abort();
        if (engine_line.find('\0') != std::string_view::npos) std::abort();
        rest.remove_prefix(end + 1);
        ++lines;
    }
    if (lines != 4 + peer.AllowedIPs.size()) std::abort();
    return 0;
}
