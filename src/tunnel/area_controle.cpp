#include "tunnel/area_controle.hpp"

#include <cstring>

namespace quro {
namespace {

constexpr std::size_t alinhado(std::size_t comprimento) {
    return (comprimento + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);
}

constexpr std::size_t kDeslocamentoDados = alinhado(sizeof(CabecalhoControle));

}  // namespace

std::optional<std::uint32_t> valorControle(std::span<const std::byte> area, bool truncada,
                                           int nivel, int tipo) {
    if (truncada) return std::nullopt;
    std::size_t deslocamento = 0;
    while (area.size() - deslocamento >= sizeof(CabecalhoControle)) {
        CabecalhoControle cabecalho;
        std::memcpy(&cabecalho, area.data() + deslocamento, sizeof cabecalho);
        if (cabecalho.comprimento < sizeof cabecalho ||
            cabecalho.comprimento > area.size() - deslocamento)
            break;
        if (cabecalho.nivel == nivel && cabecalho.tipo == tipo) {
            if (cabecalho.comprimento < kDeslocamentoDados + sizeof(std::uint32_t)) break;
            std::uint32_t valor = 0;
            std::memcpy(&valor, area.data() + deslocamento + kDeslocamentoDados, sizeof valor);
            return valor;
        }
        const std::size_t passo = alinhado(cabecalho.comprimento);
        if (passo >= area.size() - deslocamento) break;
        deslocamento += passo;
    }
    return std::nullopt;
}

}  // namespace quro
