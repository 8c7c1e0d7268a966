#pragma once

#include <string>
#include <string_view>

namespace quro {

/// Overwrites the text's bytes with zeros, then empties it.
void apagarTexto(std::string& texto);

/// A secret text (a private key's hexadecimal form): move-only, never
/// copied, its bytes zeroed when it is dropped.
class TextoSecreto {
  public:
    TextoSecreto() = default;
    explicit TextoSecreto(std::string texto) : texto_(std::move(texto)) {}
    ~TextoSecreto() { apagarTexto(texto_); }

    TextoSecreto(TextoSecreto&& outro) noexcept : texto_(std::move(outro.texto_)) {
        apagarTexto(outro.texto_);
    }
    TextoSecreto& operator=(TextoSecreto&& outro) noexcept {
        if (this != &outro) {
            apagarTexto(texto_);
            texto_ = std::move(outro.texto_);
            apagarTexto(outro.texto_);
        }
        return *this;
    }
    TextoSecreto(const TextoSecreto&) = delete;
    TextoSecreto& operator=(const TextoSecreto&) = delete;

    std::string_view ver() const { return texto_; }

  private:
    std::string texto_;
};

}  // namespace quro
