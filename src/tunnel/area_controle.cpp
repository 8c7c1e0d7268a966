#include "tunnel/area_controle.hpp"

#include <cstring>

namespace quro {
namespace {

constexpr std::size_t alinhado(std::size_t length) {
    return (length + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);
}

constexpr std::size_t kDeslocamentoDados = alinhado(sizeof(CabecalhoControle));

}  // namespace

std::optional<std::uint32_t> valorControle(std::span<const std::byte> area, bool truncated,
                                           int nivel, int tipo) {
    if (truncated) return std::nullopt;
    std::size_t offset = 0;
    while (area.size() - offset >= sizeof(CabecalhoControle)) {
        CabecalhoControle header;
        std::memcpy(&header, area.data() + offset, sizeof header);
        if (header.comprimento < sizeof header || header.comprimento > area.size() - offset) break;
        if (header.nivel == nivel && header.tipo == tipo) {
            if (header.comprimento < kDeslocamentoDados + sizeof(std::uint32_t)) break;
            std::uint32_t value = 0;
            std::memcpy(&value, area.data() + offset + kDeslocamentoDados, sizeof value);
            return value;
        }
        const std::size_t step = alinhado(header.comprimento);
        if (step >= area.size() - offset) break;
        offset += step;
    }
    return std::nullopt;
}

}  // namespace quro
