#include "control/dobra_caixa.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace quro {
namespace {

/// Marks an invalid byte so that it never equals a code point.
constexpr std::int64_t kByteInvalido = 0x200000;

std::int64_t dobrar(utf8proc_int32_t ponto) {
    std::array<utf8proc_int32_t, 4> dobrado{};
    int ultimaClasse = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(ponto, dobrado.data(), dobrado.size(),
                                                 UTF8PROC_CASEFOLD, &ultimaClasse);
    // Full folding may expand one code point to several (U+00DF -> "ss"); the
    // simple folding keeps such code points as they are.
    return n == 1 ? dobrado[0] : ponto;
}

/// The next folded code point of `texto` from `posicao`, advancing it.
std::int64_t proximo(std::string_view texto, std::size_t& posicao) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(texto.data()) + posicao;
    utf8proc_int32_t ponto = 0;
    utf8proc_ssize_t tamanho =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(texto.size() - posicao), &ponto);
    if (tamanho <= 0) {
        ++posicao;
        return kByteInvalido + bytes[0];
    }
    posicao += static_cast<std::size_t>(tamanho);
    return dobrar(ponto);
}

}  // namespace

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (proximo(a, i) != proximo(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

}  // namespace quro
