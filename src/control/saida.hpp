#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/escritor.hpp"
#include "control/evento.hpp"

namespace quro {

/// The output record: every line the process writes goes through one queue to
/// one writer thread, which alone writes to the line writer, one whole line
/// per write, in the order the lines were given. The parent may read late or
/// never, so nothing that logs waits for it:
/// - `registrar` (the engine's log lines) never waits; when the queue is full
///   the line is dropped and counted, and after the next line that does get
///   out, a notice (see `definirAviso`) says how many were lost;
/// - `emitir` and `escreverLinha` (events, the version answer) are never
///   dropped and return once their line is written, as a direct write would:
///   only their caller waits for a parent that does not read.
/// The first write error is remembered, and from then on every line is
/// dropped. The writer thread is joined on destruction, after what is queued;
/// the process itself ends without destroying the record (see
/// `encerrarProcesso`), so a writer held by a full pipe never keeps it alive.
class Saida {
  public:
    /// Makes the notice of `descartadas` lines dropped, as one whole line.
    using Aviso = std::function<std::string(std::size_t descartadas)>;

    static constexpr std::size_t kCapacidade = 256;

    explicit Saida(std::unique_ptr<Escritor> escritor, std::size_t capacidade = kCapacidade);
    ~Saida();
    Saida(const Saida&) = delete;
    Saida& operator=(const Saida&) = delete;

    void emitir(const Evento& evento);

    /// A line that is not an event (the version answer); written as events are.
    void escreverLinha(std::string_view linha);

    /// A log line: queued if there is room, otherwise dropped and counted.
    void registrar(std::string_view linha);

    /// How dropped log lines are announced; without it they are only counted.
    void definirAviso(Aviso aviso);

    /// Replaces the writer, once everything queued is written, and forgets
    /// any earlier write error.
    void trocarEscritor(std::unique_ptr<Escritor> escritor);

  private:
    /// Queues `linha` and, for a line that must not be lost, waits for room
    /// and then for its write. False if a log line found no room.
    bool enfileirar(std::string_view linha, bool aguardar);
    void escreverFila(std::stop_token parar);

    // Log lines leave this much room to lines that are never dropped.
    static constexpr std::size_t kReservaEventos = 8;

    std::mutex trava_;
    std::condition_variable_any haLinhas_;  // the writer waits here
    std::condition_variable andou_;         // callers wait here for room or their write
    std::vector<std::string> fila_;         // a ring; its strings keep their room
    std::size_t inicio_ = 0;
    std::size_t ocupadas_ = 0;
    std::uint64_t entregues_ = 0;  // lines taken off the queue since the start
    std::size_t descartadas_ = 0;  // log lines dropped since the last notice
    bool escrevendo_ = false;
    bool falhou_ = false;
    std::unique_ptr<Escritor> escritor_;
    Aviso aviso_;
    std::jthread tarefa_;  // last: it starts once everything above exists
};

/// The process-wide output record, bound to standard output.
Saida& saida();

/// Writes the event through `saida()`. Callable from any thread.
void emitir(const Evento& evento);

}  // namespace quro
