#include "control/base64_padrao.hpp"

#include <array>

namespace quro {
namespace {

constexpr int kPreenchimento = -2;
constexpr int kInvalido = -1;

int valorDe(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPreenchimento;
    return kInvalido;
}

bool quebraDeLinha(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::size_t> decodificarBase64(std::string_view texto,
                                             std::span<std::uint8_t> destino) {
    std::size_t escritos = 0;
    std::array<int, 4> quantum{};
    std::size_t n = 0;
    bool terminou = false;  // a padded quantum ended the data

    for (char c : texto) {
        if (quebraDeLinha(c)) continue;
        if (terminou) return std::nullopt;
        int valor = valorDe(c);
        if (valor == kInvalido) return std::nullopt;
        quantum[n++] = valor;
        if (n < 4) continue;
        n = 0;

        // "=" may stand only in the last two places, and "x=" is not allowed.
        if (quantum[0] < 0 || quantum[1] < 0) return std::nullopt;
        if (quantum[2] < 0 && quantum[3] >= 0) return std::nullopt;
        std::size_t bytes = quantum[2] < 0 ? 1 : (quantum[3] < 0 ? 2 : 3);
        terminou = bytes < 3;
        if (destino.size() - escritos < bytes) return std::nullopt;

        unsigned bloco = static_cast<unsigned>(quantum[0]) << 18 |
                         static_cast<unsigned>(quantum[1]) << 12 |
                         static_cast<unsigned>(quantum[2] < 0 ? 0 : quantum[2]) << 6 |
                         static_cast<unsigned>(quantum[3] < 0 ? 0 : quantum[3]);
        for (std::size_t k = 0; k < bytes; ++k) {
            destino[escritos++] = static_cast<std::uint8_t>(bloco >> (16 - 8 * k));
        }
        quantum.fill(0);
    }
    if (n != 0) return std::nullopt;
    return escritos;
}

}  // namespace quro
