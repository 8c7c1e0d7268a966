#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "wg/secret_text.hpp"

namespace quro {

/// Overwrites the bytes with zeros in a way the compiler cannot leave out.
void apagarBytes(void* dados, std::size_t tamanho) noexcept;

/// Overwrites every byte the text holds room for with zeros, then empties it.
void apagarTexto(std::string& texto);

/// Text whose every buffer is zeroed when released (the engine's wiping
/// allocator). A text short enough to live inside the object itself is not:
/// one that will hold a secret takes its room with reserve before the first
/// byte goes in.
using TextoApagado = wg::SecretText;

/// Overwrites every byte the text holds room for with zeros, then empties it.
void apagarTexto(TextoApagado& texto);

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
