#include "control/json_saneado.hpp"

#include <utf8proc.h>

#include <optional>

namespace quro {
namespace {

constexpr std::string_view kSubstituto = "\xEF\xBF\xBD";

std::optional<unsigned> hex4(std::string_view texto, std::size_t posicao) {
    if (posicao + 4 > texto.size()) return std::nullopt;
    unsigned valor = 0;
    for (std::size_t i = posicao; i < posicao + 4; ++i) {
        char c = texto[i];
        unsigned digito = 0;
        if (c >= '0' && c <= '9') {
            digito = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digito = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digito = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        valor = valor * 16 + digito;
    }
    return valor;
}

/// The escape "\uXXXX" at `posicao` (the backslash): its value, if well formed.
std::optional<unsigned> escapeU(std::string_view texto, std::size_t posicao) {
    if (posicao + 1 >= texto.size() || texto[posicao] != '\\' || texto[posicao + 1] != 'u') {
        return std::nullopt;
    }
    return hex4(texto, posicao + 2);
}

bool alto(unsigned valor) {
    return valor >= 0xD800 && valor <= 0xDBFF;
}
bool baixo(unsigned valor) {
    return valor >= 0xDC00 && valor <= 0xDFFF;
}

class Saneador {
  public:
    explicit Saneador(std::string_view texto) : texto_(texto) { saida_.reserve(texto.size()); }

    TextoApagado executar() && {
        while (i_ < texto_.size()) {
            if (dentroDeTexto_ && texto_[i_] == '\\') {
                copiarEscape();
            } else {
                if (texto_[i_] == '"') dentroDeTexto_ = !dentroDeTexto_;
                copiarCaractere();
            }
        }
        return std::move(saida_);
    }

  private:
    void copiarCaractere() {
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(texto_.data()) + i_;
        utf8proc_int32_t ponto = 0;
        utf8proc_ssize_t tamanho =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(texto_.size() - i_), &ponto);
        if (tamanho <= 0) {
            saida_.append(kSubstituto);
            ++i_;
            return;
        }
        saida_.append(texto_.substr(i_, static_cast<std::size_t>(tamanho)));
        i_ += static_cast<std::size_t>(tamanho);
    }

    void copiarEscape() {
        std::optional<unsigned> valor = escapeU(texto_, i_);
        if (!valor || !(alto(*valor) || baixo(*valor))) {
            // Any other escape: the backslash and the escaped character as
            // they are; the reader judges them.
            saida_ += '\\';
            ++i_;
            if (i_ < texto_.size()) copiarCaractere();
            return;
        }
        if (alto(*valor)) {
            std::optional<unsigned> seguinte = escapeU(texto_, i_ + 6);
            if (seguinte && baixo(*seguinte)) {
                saida_.append(texto_.substr(i_, 12));
                i_ += 12;
                return;
            }
        }
        saida_.append("\\ufffd");
        i_ += 6;
    }

    std::string_view texto_;
    TextoApagado saida_;
    std::size_t i_ = 0;
    bool dentroDeTexto_ = false;
};

}  // namespace

TextoApagado sanearJson(std::string_view texto) {
    return Saneador(texto).executar();
}

}  // namespace quro
