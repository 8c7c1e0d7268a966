#include "tunnel/endpoint_estado.hpp"

#include "tunnel/texto_endpoint.hpp"

namespace quro {
namespace {

constexpr std::string_view kChave = "endpoint=";

}  // namespace

std::optional<EnderecoUdp> endpointDoEstado(std::string_view textoEstado) {
    while (!textoEstado.empty()) {
        const std::size_t fim = textoEstado.find('\n');
        const std::string_view linha = textoEstado.substr(0, fim);
        if (linha.starts_with(kChave)) return analisarEndpointLiteral(linha.substr(kChave.size()));
        if (fim == std::string_view::npos) break;
        textoEstado.remove_prefix(fim + 1);
    }
    return std::nullopt;
}

}  // namespace quro
