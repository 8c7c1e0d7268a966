#include "forward/citar_entrada.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace quro {
namespace {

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

void hex(std::string& saida, const char* formato, unsigned valor) {
    char texto[16];
    std::snprintf(texto, sizeof texto, formato, valor);
    saida += texto;
}

}  // namespace

std::string citarEntrada(std::string_view texto) {
    std::string saida = "\"";
    while (!texto.empty()) {
        utf8proc_int32_t ponto = 0;
        const auto tamanho =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(texto.data()),
                             static_cast<utf8proc_ssize_t>(texto.size()), &ponto);
        if (tamanho <= 0) {
            hex(saida, "\\x%02x", static_cast<unsigned char>(texto.front()));
            texto.remove_prefix(1);
            continue;
        }
        const auto bytes = texto.substr(0, static_cast<std::size_t>(tamanho));
        texto.remove_prefix(static_cast<std::size_t>(tamanho));
        switch (ponto) {
            case '"':
                saida += "\\\"";
                continue;
            case '\\':
                saida += "\\\\";
                continue;
            case '\a':
                saida += "\\a";
                continue;
            case '\b':
                saida += "\\b";
                continue;
            case '\f':
                saida += "\\f";
                continue;
            case '\n':
                saida += "\\n";
                continue;
            case '\r':
                saida += "\\r";
                continue;
            case '\t':
                saida += "\\t";
                continue;
            case '\v':
                saida += "\\v";
                continue;
            default:
                break;
        }
        const auto valor = static_cast<unsigned>(ponto);
        if (valor < 0x20 || valor == 0x7f) {
            hex(saida, "\\x%02x", valor);
        } else if (imprimivel(ponto)) {
            saida += bytes;
        } else if (valor <= 0xffff) {
            hex(saida, "\\u%04x", valor);
        } else {
            hex(saida, "\\U%08x", valor);
        }
    }
    saida += '"';
    return saida;
}

}  // namespace quro
