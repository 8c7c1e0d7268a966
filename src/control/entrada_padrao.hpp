#pragma once

#include "control/fonte_entrada.hpp"

namespace quro {

/// The process's standard input.
class EntradaPadrao final : public FonteEntrada {
  public:
    std::expected<std::size_t, std::string> ler(std::span<char> destino) override;
};

}  // namespace quro
