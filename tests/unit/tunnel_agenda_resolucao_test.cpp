/*
 * Exercises the schedule that decides when a peer's host name is looked up again, and the two text
 * helpers that go with it. Time is passed in as a parameter, so the schedule tests step through
 * minutes without sleeping. Each query gives the current instant and the latest handshake time. A
 * true answer also moves the schedule on, and the lookup's result then goes to destino, which says
 * whether the peer should move. The remaining tests check which endpoint texts hold a host name
 * and how a literal endpoint is read out of status text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/agenda_resolucao.hpp"
#include "tunnel/endpoint_estado.hpp"
#include "tunnel/texto_endpoint.hpp"

namespace quro {
namespace {

using namespace std::chrono_literals;
using Instante = AgendaResolucao::Instante;

const Instante kInicio{std::chrono::hours(1000)};
// Taken off a due instant to pin the boundary as inclusive: false at 15s - 1ns, true at 15s.
constexpr auto kTique = 1ns;

EnderecoUdp ipv4(std::uint8_t ultimo, std::uint16_t porta = 51820) {
    return EnderecoUdp::ipv4({198, 18, 0, ultimo}, porta);
}

/// The instants (since the start) at which `agenda`, read every second from
/// the start to `ate` with the readings `handshakes` gives, asked for a lookup.
std::vector<std::chrono::seconds> consultasAte(
    AgendaResolucao& agenda, std::chrono::seconds ate,
    const std::function<std::int64_t(std::chrono::seconds)>& handshakes) {
    std::vector<std::chrono::seconds> feitas;
    for (std::chrono::seconds t{0}; t <= ate; t += 1s) {
        // Both ends are included, so 200s makes 201 calls, and each true answer changes what later
        // calls return.
        if (agenda.consultar(kInicio + t, handshakes(t))) feitas.push_back(t);
    }
    return feitas;
}

TEST(AgendaResolucao, SemNenhumHandshakeConsultaAposAsPrimeirasTentativasEDepoisACada30s) {
    AgendaResolucao agenda(kInicio);
    EXPECT_EQ(agenda.proximaConsulta(), kInicio + 15s);
    EXPECT_FALSE(agenda.consultar(kInicio + 15s - kTique, 0));
    EXPECT_TRUE(agenda.consultar(kInicio + 15s, 0));
    // The answer just above consumed this due time, so asking again at the same instant gives
    // false.
    EXPECT_FALSE(agenda.consultar(kInicio + 15s, 0));
    EXPECT_EQ(agenda.proximaConsulta(), kInicio + 45s);
    EXPECT_FALSE(agenda.consultar(kInicio + 45s - kTique, 0));
    EXPECT_TRUE(agenda.consultar(kInicio + 45s, 0));
    // A late reading looks up then, and counts the next interval from there.
    EXPECT_TRUE(agenda.consultar(kInicio + 80s, 0));
    EXPECT_EQ(agenda.proximaConsulta(), kInicio + 110s);
}

TEST(AgendaResolucao, HandshakesRespondidosAdiamAConsultaPara135sDepoisDoUltimo) {
    struct Caso {
        std::string nome;
        std::function<std::int64_t(std::chrono::seconds)> handshakes;
        std::vector<std::chrono::seconds> esperadas;
    };
    // A change in the reading restarts the wait from the instant it is noticed: first seen at 1s,
    // the lookup falls at 1 + 135 = 136s, then every 30s. In the renewed case the reading changes
    // again at 121s, pushing the lookup to 256s, past the 200s window. In the last case the change
    // at 150s cancels the repeat due at 166s.
    const std::vector<Caso> casos{
        {"um handshake logo no início, depois nenhum",
         [](auto t) { return t >= 1s ? 1'700'000'000 : 0; },
         {136s, 166s, 196s}},
        {"renovado a cada 120 s",
         [](auto t) { return t >= 1s ? 1'700'000'000 + (t.count() - 1) / 120 : 0; },
         {}},
        {"o primeiro só depois de uma consulta; o segundo nunca",
         [](auto t) { return t >= 20s ? 1'700'000'020 : 0; },
         {15s, 155s, 185s}},
        {"um novo handshake durante as repetições as encerra",
         [](auto t) { return t >= 150s ? 1'700'000'150 : (t >= 1s ? 1'700'000'000 : 0); },
         {136s}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        AgendaResolucao agenda(kInicio);
        EXPECT_EQ(consultasAte(agenda, 200s, caso.handshakes), caso.esperadas);
    }
}

TEST(AgendaResolucao, ARespostaSoMoveOPeerParaOutroEnderecoSemHandshakeNoMeioTempo) {
    struct Caso {
        std::string nome;
        std::int64_t handshakeDepois;
        std::optional<EnderecoUdp> atual;
        std::expected<EnderecoUdp, wg::Error> resposta;
        std::optional<EnderecoUdp> esperado;
    };
    const std::vector<Caso> casos{
        {"outro endereço", 0, ipv4(1), ipv4(2), ipv4(2)},
        {"outra porta", 0, ipv4(1), ipv4(1, 51821), ipv4(1, 51821)},
        {"o mesmo endereço", 0, ipv4(1), ipv4(1), std::nullopt},
        {"endpoint desconhecido", 0, std::nullopt, ipv4(2), ipv4(2)},
        {"consulta falhou", 0, ipv4(1), std::unexpected(wg::Error::other("lookup gw: timeout")),
         std::nullopt},
        {"resposta sem endereço", 0, ipv4(1), EnderecoUdp{}, std::nullopt},
        {"handshake durante a consulta", 1'700'000'016, ipv4(1), ipv4(2), std::nullopt},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        AgendaResolucao agenda(kInicio);
        // Starts a lookup with handshake reading 0, the baseline against which handshakeDepois
        // counts as new.
        ASSERT_TRUE(agenda.consultar(kInicio + 15s, 0));
        EXPECT_EQ(agenda.destino(kInicio + 16s, caso.handshakeDepois, caso.atual, caso.resposta),
                  caso.esperado);
    }
}

TEST(AgendaResolucao, HandshakeDuranteAConsultaReiniciaAContagem) {
    AgendaResolucao agenda(kInicio);
    ASSERT_TRUE(agenda.consultar(kInicio + 15s, 0));
    EXPECT_FALSE(agenda.destino(kInicio + 17s, 1'700'000'017, ipv4(1), ipv4(2)));
    // Counted from the 17s reading, giving 152s instead of the 45s already scheduled.
    EXPECT_EQ(agenda.proximaConsulta(), kInicio + 17s + 135s);
}

TEST(EnderecoPorNome, SoUmNomeDeHostPodeMudarDeEndereco) {
    struct Caso {
        std::string texto;
        bool porNome;
    };
    // Brackets alone do not make a literal, and the port may be a service name, but a missing host
    // or port gives false.
    for (const auto& caso : std::vector<Caso>{
             {"192.0.2.7:51820", false},
             {"[::1]:51820", false},
             {"[::ffff:10.0.0.1]:5", false},
             {"", false},
             {":51820", false},
             {"gw.example:51820", true},
             {"localhost:domain", true},
             {"[gw.example]:51820", true},
             {"gw.example", false},
         }) {
        SCOPED_TRACE(caso.texto);
        EXPECT_EQ(enderecoPorNome(caso.texto), caso.porNome);
    }
}

TEST(EndpointDoEstado, LeOEndpointLiteralDoPeer) {
    EXPECT_EQ(endpointDoEstado("private_key=00\npublic_key=ab\nendpoint=198.18.0.1:51820\n"
                               "last_handshake_time_sec=0\n"),
              ipv4(1));
    EXPECT_EQ(endpointDoEstado("public_key=ab\nendpoint=[::1]:7"),
              EnderecoUdp::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", 7));
    EXPECT_EQ(endpointDoEstado("public_key=ab\nlast_handshake_time_sec=0\n"), std::nullopt);
    // A host name yields no endpoint here, unlike the literals above.
    EXPECT_EQ(endpointDoEstado("endpoint=localhost:51820\n"), std::nullopt);
}

}  // namespace
}  // namespace quro
