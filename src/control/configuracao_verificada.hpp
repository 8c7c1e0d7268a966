#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "control/configuracao.hpp"
#include "control/falha.hpp"
#include "control/prefixo_ipv4.hpp"
#include "control/texto_secreto.hpp"

namespace quro {

/// The configuration once every start-up check passed. `registro.ChavePrivada`
/// is empty by then: the private key exists only in its hexadecimal form.
struct ConfiguracaoVerificada {
    configuracao registro;
    TextoSecreto chavePrivadaHex;
    std::string chavePublicaHex;
    PrefixoIpv4 endereco;  ///< as written; the tunnel installs it as a /32
};

/// Decodes the configuration line and checks it, in this order: the JSON
/// ("configuração inválida"), the private key ("chave privada"), the gateway's
/// public key ("chave pública do gateway"), the tunnel address ("endereço do
/// túnel", followed by the text in quotes) and a non-empty "allowed_ips"
/// ("lista vazia"). The first fault found is the one returned.
std::expected<ConfiguracaoVerificada, Falha> verificarConfiguracao(std::string_view linha);

}  // namespace quro
