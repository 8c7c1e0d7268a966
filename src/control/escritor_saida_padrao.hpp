#pragma once

#include "control/escritor.hpp"

namespace quro {

/// Writes each line to the process's standard output with one system call
/// (repeated only for the rest of a partial write).
class EscritorSaidaPadrao final : public Escritor {
  public:
    bool escrever(std::string_view linha) override;
};

}  // namespace quro
