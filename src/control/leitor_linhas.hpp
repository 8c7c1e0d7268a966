#pragma once

#include <array>
#include <optional>
#include <string>

#include "control/fonte_entrada.hpp"
#include "control/texto_secreto.hpp"

namespace quro {

/// One line read from the input: the bytes up to and including the newline.
/// When the input ended or failed first, `erro` says why ("EOF" at the end of
/// input) and `linha` holds whatever came before. The first line carries the
/// private key: every buffer the line grows out of or is dropped with is
/// zeroed.
struct LinhaLida {
    TextoApagado linha;
    std::optional<std::string> erro;
};

/// A buffered line reader (4096-byte buffer). Bytes read past a line stay in
/// the buffer for the next call.
class LeitorLinhas {
  public:
    static constexpr std::size_t kTamanhoBuffer = 4096;

    explicit LeitorLinhas(FonteEntrada& fonte) : fonte_(fonte) {}

    LinhaLida lerLinha();

  private:
    /// Hands the next `quantidade` buffered bytes over, clearing them.
    void esquecer(std::size_t quantidade);

    FonteEntrada& fonte_;
    std::array<char, kTamanhoBuffer> buffer_{};
    std::size_t inicio_ = 0;
    std::size_t fim_ = 0;
};

}  // namespace quro
