#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// The configuration line's record. Absent keys leave empty values.
struct configuracao {
    /// The one WireGuard peer, the gateway.
    struct peer {
        std::string ChavePublica;              ///< "chave_publica"
        std::string Endpoint;                  ///< "endpoint"
        std::vector<std::string> AllowedIPs;   ///< "allowed_ips"
        std::int64_t PersistentKeepalive = 0;  ///< "persistent_keepalive"

        friend bool operator==(const peer&, const peer&) = default;
    };

    std::string ChavePrivada;             ///< "chave_privada"
    std::string Endereco;                 ///< "endereco"
    peer Peer;                            ///< "peer"
    std::vector<std::string> Encaminhar;  ///< "encaminhar"

    friend bool operator==(const configuracao&, const configuracao&) = default;
};

/// Decodes the configuration line: one JSON object (or a bare null) with
/// white space around it. Keys match exactly or else without regard to case
/// (simple case folding); unknown keys are ignored; a later duplicate replaces
/// the earlier value, a second "peer" object merges into the first; null
/// empties a list and is ignored elsewhere; invalid UTF-8 in strings becomes
/// U+FFFD. The error is the JSON reader's description of the fault.
std::expected<configuracao, std::string> decodificarConfiguracao(std::string_view linha);

}  // namespace quro
