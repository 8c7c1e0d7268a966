#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quro {

/// Overwrites the bytes with zeros in a way the compiler cannot leave out.
void apagarBytes(void* dados, std::size_t tamanho) noexcept;

/// Overwrites every byte the text holds room for with zeros, then empties it.
void apagarTexto(std::string& texto);

/// Hands out memory like std::allocator and zeroes each block before giving
/// it back, so a container that grows or is dropped leaves no copy behind.
template <class T>
struct AlocadorApagador {
    using value_type = T;

    AlocadorApagador() noexcept = default;
    template <class U>
    AlocadorApagador(const AlocadorApagador<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* bloco, std::size_t n) noexcept {
        apagarBytes(bloco, n * sizeof(T));
        std::allocator<T>{}.deallocate(bloco, n);
    }

    template <class U>
    friend bool operator==(const AlocadorApagador&, const AlocadorApagador<U>&) noexcept {
        return true;
    }
};

/// Text whose every buffer is zeroed when released. A text short enough to
/// live inside the object itself is not: one that will hold a secret takes
/// its room with reserve before the first byte goes in.
using TextoApagado = std::basic_string<char, std::char_traits<char>, AlocadorApagador<char>>;

/// Overwrites every byte the text holds room for with zeros, then empties it.
void apagarTexto(TextoApagado& texto);

/// Compares by content with any other text.
inline bool operator==(const TextoApagado& texto, std::string_view outro) noexcept {
    return std::string_view(texto) == outro;
}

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
