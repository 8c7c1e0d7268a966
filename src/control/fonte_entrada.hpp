#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace quro {

/// A source of input bytes (standard input in the program, a script in tests).
class FonteEntrada {
  public:
    virtual ~FonteEntrada() = default;
    /// Reads at most `destino.size()` bytes, blocking until at least one is
    /// there: the count, 0 at the end of input, or the error's text.
    virtual std::expected<std::size_t, std::string> ler(std::span<char> destino) = 0;
};

}  // namespace quro
