#include "control/citar.hpp"

#include <utf8proc.h>

#include <array>

#include "control/percorrer_utf8.hpp"

namespace quro {
namespace {

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void acrescentarHex(std::string& destino, unsigned valor, int digitos) {
    for (int deslocamento = (digitos - 1) * 4; deslocamento >= 0; deslocamento -= 4) {
        destino += kHex[(valor >> deslocamento) & 0xFu];
    }
}

void acrescentarByte(std::string& destino, unsigned char byte) {
    destino += "\\x";
    acrescentarHex(destino, byte, 2);
}

bool imprimivel(utf8proc_int32_t ponto) {
    if (ponto == ' ') return true;
    switch (utf8proc_category(ponto)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

/// A code point below 0x80: named escapes, \xNN for controls and DEL.
void acrescentarAscii(std::string& destino, unsigned char c) {
    switch (c) {
        case '"':
            destino += "\\\"";
            return;
        case '\\':
            destino += "\\\\";
            return;
        case '\a':
            destino += "\\a";
            return;
        case '\b':
            destino += "\\b";
            return;
        case '\f':
            destino += "\\f";
            return;
        case '\n':
            destino += "\\n";
            return;
        case '\r':
            destino += "\\r";
            return;
        case '\t':
            destino += "\\t";
            return;
        case '\v':
            destino += "\\v";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        acrescentarByte(destino, c);
    } else {
        destino += static_cast<char>(c);
    }
}

}  // namespace

std::string citar(std::string_view texto) {
    std::string citado = "\"";
    percorrerUtf8(
        texto, [&](unsigned char c) { acrescentarAscii(citado, c); },
        [&](utf8proc_int32_t ponto, std::string_view bytes) {
            if (imprimivel(ponto)) {
                citado.append(bytes);
            } else if (ponto < 0x10000) {
                citado += "\\u";
                acrescentarHex(citado, static_cast<unsigned>(ponto), 4);
            } else {
                citado += "\\U";
                acrescentarHex(citado, static_cast<unsigned>(ponto), 8);
            }
        },
        [&](unsigned char byte) { acrescentarByte(citado, byte); });
    citado += '"';
    return citado;
}

}  // namespace quro
