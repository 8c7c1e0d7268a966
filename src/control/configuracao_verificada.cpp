#include "control/configuracao_verificada.hpp"

#include "control/chave_hex.hpp"
#include "control/escapar.hpp"

namespace quro {

std::expected<ConfiguracaoVerificada, Falha> verificarConfiguracao(std::string_view linha) {
    auto decodificada = decodificarConfiguracao(linha);
    if (!decodificada) return std::unexpected(Falha{"configuração inválida", decodificada.error()});

    ConfiguracaoVerificada verificada;
    verificada.registro = std::move(*decodificada);
    configuracao& registro = verificada.registro;

    auto privada = chaveHex(registro.ChavePrivada);
    if (!privada) {
        apagarTexto(registro.ChavePrivada);
        return std::unexpected(Falha{"chave privada", privada.error()});
    }
    verificada.chavePrivadaHex = TextoSecreto(std::move(*privada));
    apagarTexto(registro.ChavePrivada);

    auto publica = chaveHex(registro.Peer.ChavePublica);
    if (!publica) return std::unexpected(Falha{"chave pública do gateway", publica.error()});
    verificada.chavePublicaHex = std::move(*publica);

    auto endereco = analisarPrefixoIpv4(registro.Endereco);
    if (!endereco) return std::unexpected(Falha{"endereço do túnel", citar(registro.Endereco)});
    verificada.endereco = *endereco;

    if (registro.Peer.AllowedIPs.empty())
        return std::unexpected(Falha{"allowed_ips", "lista vazia"});
    return verificada;
}

}  // namespace quro
