#include "tunnel/ultimo_handshake.hpp"

#include <charconv>
#include <limits>

namespace quro {
namespace {

constexpr std::string_view kChave = "last_handshake_time_sec=";

std::int64_t numeroSaturado(std::string_view texto) {
    constexpr auto kMaximo = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMinimo = std::numeric_limits<std::int64_t>::min();
    bool negativo = false;
    if (!texto.empty() && (texto.front() == '+' || texto.front() == '-')) {
        negativo = texto.front() == '-';
        texto.remove_prefix(1);
    }
    if (texto.empty()) return 0;
    std::uint64_t magnitude = 0;
    auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), magnitude);
    if (fim != texto.data() + texto.size()) return 0;
    const bool excede = erro == std::errc::result_out_of_range;
    if (negativo) {
        constexpr auto kLimite = static_cast<std::uint64_t>(kMaximo) + 1;
        if (excede || magnitude >= kLimite) return kMinimo;
        return -static_cast<std::int64_t>(magnitude);
    }
    if (excede || magnitude > static_cast<std::uint64_t>(kMaximo)) return kMaximo;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t ultimoHandshake(std::string_view textoEstado) {
    while (!textoEstado.empty()) {
        std::size_t fim = textoEstado.find('\n');
        std::string_view linha = textoEstado.substr(0, fim);
        if (linha.starts_with(kChave)) return numeroSaturado(linha.substr(kChave.size()));
        if (fim == std::string_view::npos) break;
        textoEstado.remove_prefix(fim + 1);
    }
    return 0;
}

}  // namespace quro
