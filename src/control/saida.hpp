#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "control/escritor.hpp"
#include "control/evento.hpp"

namespace quro {

/// The output record: a lock and a line writer. Lines never interleave. The
/// first write error is remembered and from then on every line is dropped.
class Saida {
  public:
    explicit Saida(std::unique_ptr<Escritor> escritor);

    void emitir(const Evento& evento);

    /// A line that is not an event (the version answer); same lock and error rule.
    void escreverLinha(std::string_view linha);

    /// Replaces the writer and forgets any earlier write error.
    void trocarEscritor(std::unique_ptr<Escritor> escritor);

  private:
    std::mutex trava_;
    std::unique_ptr<Escritor> escritor_;
    bool falhou_ = false;
};

/// The process-wide output record, bound to standard output.
Saida& saida();

/// Writes the event through `saida()`. Callable from any thread.
void emitir(const Evento& evento);

}  // namespace quro
