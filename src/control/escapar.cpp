#include "control/escapar.hpp"

#include <utf8proc.h>

#include <string_view>

#include "control/percorrer_utf8.hpp"

namespace quro {
namespace {

enum class Forma { json, mensagem };

void acrescentarHex(std::string& destino, std::string_view prefixo, unsigned valor, int digitos) {
    constexpr std::string_view kHex = "0123456789abcdef";
    destino += prefixo;
    for (int deslocamento = (digitos - 1) * 4; deslocamento >= 0; deslocamento -= 4) {
        destino += kHex[(valor >> deslocamento) & 0xFu];
    }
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

/// The escape both forms name, or an empty view.
std::string_view escapeComum(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

void acrescentarAscii(std::string& destino, unsigned char c, Forma forma) {
    if (const std::string_view comum = escapeComum(c); !comum.empty()) {
        destino += comum;
        return;
    }
    if (forma == Forma::json) {
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            acrescentarHex(destino, "\\u", c, 4);
        } else {
            destino += static_cast<char>(c);
        }
        return;
    }
    if (c == '\a') {
        destino += "\\a";
    } else if (c == '\v') {
        destino += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
        acrescentarHex(destino, "\\x", c, 2);
    } else {
        destino += static_cast<char>(c);
    }
}

void acrescentarCaractere(std::string& destino, utf8proc_int32_t ponto, std::string_view bytes,
                          Forma forma) {
    const auto valor = static_cast<unsigned>(ponto);
    if (forma == Forma::json) {
        if (ponto == 0x2028 || ponto == 0x2029) {
            acrescentarHex(destino, "\\u", valor, 4);
        } else {
            destino.append(bytes);
        }
    } else if (imprimivel(ponto)) {
        destino.append(bytes);
    } else if (ponto < 0x10000) {
        acrescentarHex(destino, "\\u", valor, 4);
    } else {
        acrescentarHex(destino, "\\U", valor, 8);
    }
}

void acrescentarInvalido(std::string& destino, unsigned char byte, Forma forma) {
    if (forma == Forma::json) {
        destino += "\\ufffd";
    } else {
        acrescentarHex(destino, "\\x", byte, 2);
    }
}

void acrescentarEntreAspas(std::string& destino, std::string_view texto, Forma forma) {
    destino += '"';
    percorrerUtf8(
        texto, [&](unsigned char c) { acrescentarAscii(destino, c, forma); },
        [&](utf8proc_int32_t ponto, std::string_view bytes) {
            acrescentarCaractere(destino, ponto, bytes, forma);
        },
        [&](unsigned char byte) { acrescentarInvalido(destino, byte, forma); });
    destino += '"';
}

}  // namespace

std::string citar(std::string_view texto) {
    std::string citado;
    acrescentarEntreAspas(citado, texto, Forma::mensagem);
    return citado;
}

void acrescentarTextoJson(std::string& destino, std::string_view texto) {
    acrescentarEntreAspas(destino, texto, Forma::json);
}

}  // namespace quro
