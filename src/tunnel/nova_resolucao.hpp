#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "tunnel/endereco_udp.hpp"
#include "wg/error.hpp"

namespace quro {

/// The task that looks the gateway's host name up again while its handshakes
/// go unanswered (AgendaResolucao says when) and moves the peer when the name
/// gives another address, until the run context is cancelled. Lookups block,
/// so they run on this task's thread, never on the engine's. Failed lookups
/// are asked again later without a word. Destruction stops and joins the
/// task (after a lookup in progress returns).
class NovaResolucao {
  public:
    /// What the engine's status says about the gateway now.
    struct Leitura {
        std::int64_t ultimoHandshake = 0;
        std::optional<EnderecoUdp> endpoint;
    };
    using Ler = std::function<Leitura()>;
    using Resolver = std::function<std::expected<EnderecoUdp, wg::Error>()>;
    using Mover = std::function<void(const EnderecoUdp&)>;

    /// How often the engine's status is read between lookups.
    static constexpr auto kLeitura = std::chrono::seconds(5);

    NovaResolucao(std::stop_token contexto, Ler ler, Resolver resolver, Mover mover);

  private:
    std::jthread tarefa_;
};

}  // namespace quro
