#include "control/evento.hpp"

#include <utf8proc.h>

#include <array>

#include "control/percorrer_utf8.hpp"
#include "control/versao.hpp"

namespace quro {
namespace {

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void acrescentarU4(std::string& destino, unsigned valor) {
    destino += "\\u";
    for (int deslocamento = 12; deslocamento >= 0; deslocamento -= 4) {
        destino += kHex[(valor >> deslocamento) & 0xFu];
    }
}

/// One ASCII byte, escaped where JSON or HTML safety needs it.
void acrescentarAscii(std::string& destino, char c) {
    switch (c) {
        case '"':
            destino += "\\\"";
            return;
        case '\\':
            destino += "\\\\";
            return;
        case '\b':
            destino += "\\b";
            return;
        case '\t':
            destino += "\\t";
            return;
        case '\n':
            destino += "\\n";
            return;
        case '\f':
            destino += "\\f";
            return;
        case '\r':
            destino += "\\r";
            return;
        case '<':
        case '>':
        case '&':
            acrescentarU4(destino, static_cast<unsigned char>(c));
            return;
        default:
            break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        acrescentarU4(destino, static_cast<unsigned char>(c));
    } else {
        destino += c;
    }
}

void acrescentarInteiro(std::string& destino, std::int64_t valor) {
    destino += std::to_string(valor);
}

void acrescentarObjeto(std::string& destino, const ObjetoInteiros& objeto) {
    destino += '{';
    bool primeiro = true;
    for (const auto& [chave, valor] : objeto) {
        if (!primeiro) destino += ',';
        primeiro = false;
        acrescentarTextoJson(destino, chave);
        destino += ':';
        acrescentarInteiro(destino, valor);
    }
    destino += '}';
}

}  // namespace

void acrescentarTextoJson(std::string& destino, std::string_view texto) {
    destino += '"';
    percorrerUtf8(
        texto, [&](unsigned char c) { acrescentarAscii(destino, static_cast<char>(c)); },
        [&](utf8proc_int32_t ponto, std::string_view bytes) {
            if (ponto == 0x2028 || ponto == 0x2029) {
                acrescentarU4(destino, static_cast<unsigned>(ponto));
            } else {
                destino.append(bytes);
            }
        },
        [&](unsigned char) { destino += "\\ufffd"; });
    destino += '"';
}

std::string codificarEvento(const Evento& evento) {
    std::string linha = "{";
    bool primeiro = true;
    for (const auto& [chave, valor] : evento) {
        if (!primeiro) linha += ',';
        primeiro = false;
        acrescentarTextoJson(linha, chave);
        linha += ':';
        if (const auto* texto = std::get_if<std::string>(&valor)) {
            acrescentarTextoJson(linha, *texto);
        } else if (const auto* inteiro = std::get_if<std::int64_t>(&valor)) {
            acrescentarInteiro(linha, *inteiro);
        } else {
            acrescentarObjeto(linha, std::get<ObjetoInteiros>(valor));
        }
    }
    linha += "}\n";
    return linha;
}

Evento eventoErro(std::string mensagem) {
    return {{"evento", std::string("erro")}, {"mensagem", std::move(mensagem)}};
}

Evento eventoPronto(ObjetoInteiros portas) {
    return {{"evento", std::string("pronto")},
            {"portas", std::move(portas)},
            {"versao", std::string(kVersaoPrograma)}};
}

Evento eventoEstado(std::int64_t ultimoHandshake) {
    return {{"evento", std::string("estado")}, {"ultimo_handshake", ultimoHandshake}};
}

}  // namespace quro
