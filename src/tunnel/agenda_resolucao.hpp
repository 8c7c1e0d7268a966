#pragma once

// When the gateway's host name is looked up again, and what an answer
// changes. The name was resolved once, at start-up; a gateway whose address
// changed since (a dynamic name, a gateway moved to another host) and that
// sends nothing first is never heard from at the old address, so the name is
// asked again while handshakes go unanswered:
//
//   first handshake   none since start-up kSemPrimeiroHandshake (15 s) on:
//                     the first initiation and its first two retries, sent
//                     every REKEY_TIMEOUT (5 s), went unanswered;
//   later handshakes  none for kSemHandshake (135 s): with traffic or
//                     keep-alives a session is renewed every REKEY_AFTER_TIME
//                     (120 s), so the renewal and its first retries failed;
//   repetition        then every kRepeticao (30 s), whatever the answer, until
//                     a handshake completes (a failed lookup is simply asked
//                     again then);
//   answer            an address other than the peer's endpoint now moves the
//                     peer there, unless a handshake completed while the
//                     lookup ran (the path works: nothing to mend).
//
// Fed the time and the engine's readings; no I/O. The caller looks up, and
// moves the peer, as the verdicts say.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "tunnel/endereco_udp.hpp"
#include "wg/error.hpp"

namespace quro {

class AgendaResolucao {
  public:
    using Instante = std::chrono::steady_clock::time_point;

    static constexpr auto kSemPrimeiroHandshake = std::chrono::seconds(15);
    static constexpr auto kSemHandshake = std::chrono::seconds(135);
    static constexpr auto kRepeticao = std::chrono::seconds(30);

    /// The engine came up at `inicio`, with no handshake yet.
    explicit AgendaResolucao(Instante inicio);

    /// Takes the engine's last-handshake reading (0: none yet; any other
    /// change: a handshake completed since the reading before) at `agora`.
    /// True when a lookup is due now: it counts as started, and the next one
    /// falls due kRepeticao later unless a handshake completes.
    bool consultar(Instante agora, std::int64_t ultimoHandshake);

    /// Where the peer goes after the lookup `consultar` asked for: the
    /// engine's last-handshake reading and endpoint after the answer, and the
    /// answer. None when the lookup failed or gave no address, when it gave
    /// the endpoint the peer already has, or when a handshake completed
    /// meanwhile.
    std::optional<EnderecoUdp> destino(Instante agora, std::int64_t ultimoHandshake,
                                       const std::optional<EnderecoUdp>& endpointAtual,
                                       const std::expected<EnderecoUdp, wg::Error>& resposta);

    /// When the next lookup falls due if no handshake completes first.
    Instante proximaConsulta() const { return proxima_; }

  private:
    /// Notes a reading; true if it shows a handshake not seen before.
    bool observar(Instante agora, std::int64_t ultimoHandshake);

    Instante proxima_;
    std::int64_t ultimoVisto_ = 0;
};

}  // namespace quro
