#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quro {

/// Walks `texto` once: each ASCII byte goes to `ascii(byte)`, each valid
/// multi-byte character to `caractere(code point, its bytes)`, and each byte
/// that does not start a valid UTF-8 sequence to `invalido(byte)`.
template <class Ascii, class Caractere, class Invalido>
void percorrerUtf8(std::string_view texto, Ascii&& ascii, Caractere&& caractere,
                   Invalido&& invalido) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(texto.data());
    std::size_t i = 0;
    while (i < texto.size()) {
        if (bytes[i] < 0x80) {
            ascii(bytes[i]);
            ++i;
            continue;
        }
        utf8proc_int32_t ponto = 0;
        utf8proc_ssize_t tamanho =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(texto.size() - i), &ponto);
        if (tamanho <= 0) {
            invalido(bytes[i]);
            ++i;
            continue;
        }
        caractere(ponto, texto.substr(i, static_cast<std::size_t>(tamanho)));
        i += static_cast<std::size_t>(tamanho);
    }
}

}  // namespace quro
