#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forward/encaminhadores.hpp"
#include "forward_pilha_falsa.hpp"

namespace quro {
namespace {

using namespace std::chrono_literals;
using teste::ClienteLocal;
using teste::PilhaFalsa;
using teste::Resposta;

struct CasoInvalido {
    std::vector<std::string> encaminhar;
    std::string erro;
};

TEST(IniciarEncaminhadores, DestinoInvalidoCitaAPrimeiraEntradaRuim) {
    const CasoInvalido casos[] = {
        {{"10.0.0.1"}, R"("10.0.0.1")"},
        {{"[::1]:80"}, R"("[::1]:80")"},
        {{"10.0.0.1:80", "10.0.0.01:80", "x"}, R"("10.0.0.01:80")"},
        {{"a\"b\\c:1"}, R"("a\"b\\c:1")"},
        {{"\x01\t\x7f:1"}, R"("\x01\t\x7f:1")"},
        {{"ç<&>:80"}, R"("ç<&>:80")"},
        {{"\xff:80"}, R"("\xff:80")"},
        {{"\xc2\xa0:80"}, R"("\u00a0:80")"},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.erro);
        PilhaFalsa pilha;
        std::stop_source contexto;
        auto resultado = Encaminhadores::iniciar(pilha, caso.encaminhar, contexto.get_token());
        ASSERT_FALSE(resultado.has_value());
        EXPECT_EQ(resultado.error().contexto, "destino inválido");
        EXPECT_EQ(resultado.error().erro, caso.erro);
    }
}

TEST(IniciarEncaminhadores, UmaPortaPorEntradaEADuplicataFicaComAUltima) {
    PilhaFalsa pilha;
    std::stop_source contexto;
    const std::vector<std::string> encaminhar = {"10.0.0.1:80", "10.0.0.2:0022", "10.0.0.1:80",
                                                 "10.0.0.3:0"};
    auto encaminhadores = Encaminhadores::iniciar(pilha, encaminhar, contexto.get_token());
    ASSERT_TRUE(encaminhadores.has_value());
    const auto& portas = (*encaminhadores)->portas();
    ASSERT_EQ(portas.size(), 3u);
    std::set<std::uint16_t> distintas;
    for (const auto& [texto, porta] : portas) {
        EXPECT_NE(porta, 0) << texto;
        distintas.insert(porta);
    }
    EXPECT_EQ(distintas.size(), 3u);
    ASSERT_TRUE(portas.contains("10.0.0.2:0022"));

    // Each port leads to its own destination, through interface 1, with 15 s to connect.
    pilha.responder(Resposta::recusar);
    const std::pair<std::string, tcpip::FullAddress> rotas[] = {
        {"10.0.0.1:80", {1, {{10, 0, 0, 1}}, 80}},
        {"10.0.0.2:0022", {1, {{10, 0, 0, 2}}, 22}},
        {"10.0.0.3:0", {1, {{10, 0, 0, 3}}, 0}},
    };
    for (std::size_t i = 0; i < std::size(rotas); ++i) {
        SCOPED_TRACE(rotas[i].first);
        // The deadline is 15 s from the moment the connection was taken,
        // which lies between these two readings of the clock.
        const auto antes = std::chrono::steady_clock::now();
        ClienteLocal cliente(portas.at(rotas[i].first));
        ASSERT_TRUE(cliente.conectado());
        const auto discagens = pilha.esperarDiscagens(i + 1);
        const auto depois = std::chrono::steady_clock::now();
        ASSERT_EQ(discagens.size(), i + 1);
        EXPECT_EQ(discagens[i].destino, rotas[i].second);
        EXPECT_GE(discagens[i].prazo, antes + std::chrono::seconds(15));
        EXPECT_LE(discagens[i].prazo, depois + std::chrono::seconds(15));
        // The refused dial closes the local connection without a byte.
        const auto [dados, fim] = cliente.receberAteOFim();
        EXPECT_EQ(dados, "");
        EXPECT_NE(fim, ClienteLocal::Fim::semFim);
    }
}

TEST(IniciarEncaminhadores, ListaVaziaNaoAbrePortas) {
    PilhaFalsa pilha;
    std::stop_source contexto;
    auto encaminhadores = Encaminhadores::iniciar(pilha, {}, contexto.get_token());
    ASSERT_TRUE(encaminhadores.has_value());
    EXPECT_TRUE((*encaminhadores)->portas().empty());
}

TEST(Discagem, FalhaFechaAConexaoLocal) {
    const Resposta respostas[] = {Resposta::recusar, Resposta::resetar, Resposta::expirar};
    for (auto resposta : respostas) {
        SCOPED_TRACE(static_cast<int>(resposta));
        PilhaFalsa pilha;
        pilha.responder(resposta);
        std::stop_source contexto;
        auto encaminhadores = Encaminhadores::iniciar(pilha, {"10.0.0.1:80"}, contexto.get_token());
        ASSERT_TRUE(encaminhadores.has_value());
        ClienteLocal cliente((*encaminhadores)->portas().at("10.0.0.1:80"));
        ASSERT_TRUE(cliente.conectado());
        EXPECT_TRUE(cliente.enviar("ola"));
        const auto [dados, fim] = cliente.receberAteOFim();
        EXPECT_EQ(dados, "");
        EXPECT_NE(fim, ClienteLocal::Fim::semFim);
    }
}

TEST(Discagem, SemRespostaAConexaoLocalEsperaAteOPrazo) {
    PilhaFalsa pilha;
    pilha.responder(Resposta::nunca);
    std::stop_source contexto;
    auto encaminhadores = Encaminhadores::iniciar(pilha, {"10.0.0.1:80"}, contexto.get_token());
    ASSERT_TRUE(encaminhadores.has_value());
    ClienteLocal cliente((*encaminhadores)->portas().at("10.0.0.1:80"));
    ASSERT_TRUE(cliente.conectado());
    ASSERT_EQ(pilha.esperarDiscagens(1).size(), 1u);

    // The stack reports the deadline; only then is the local connection closed.
    pilha.falharPendentes(tcpip::Errc::timed_out);
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "");
    EXPECT_NE(fim, ClienteLocal::Fim::semFim);
}

TEST(Contexto, CancelarFechaOuvintesEDiscagensMasNaoRelays) {
    PilhaFalsa pilha;
    std::stop_source contexto;
    auto encaminhadores = Encaminhadores::iniciar(pilha, {"10.0.0.1:80"}, contexto.get_token());
    ASSERT_TRUE(encaminhadores.has_value());
    const auto porta = (*encaminhadores)->portas().at("10.0.0.1:80");

    ClienteLocal relayado(porta);
    ASSERT_TRUE(relayado.conectado());
    auto conexao = pilha.esperarConexao();
    ASSERT_NE(conexao, nullptr);

    pilha.responder(Resposta::nunca);
    ClienteLocal discando(porta);
    ASSERT_TRUE(discando.conectado());
    ASSERT_EQ(pilha.esperarDiscagens(2).size(), 2u);

    contexto.request_stop();

    // The pending dial is cancelled and its local connection closed.
    const auto [dados, fim] = discando.receberAteOFim();
    EXPECT_EQ(dados, "");
    EXPECT_NE(fim, ClienteLocal::Fim::semFim);

    // The listener closes: new connections are refused once the close has run.
    bool recusada = false;
    for (int tentativa = 0; tentativa < 300 && !recusada; ++tentativa) {
        ClienteLocal novo(porta);
        recusada = !novo.conectado() && novo.erroConexao() == asio::error::connection_refused;
        if (!recusada) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(recusada);

    // The relay already running carries on both ways.
    ASSERT_TRUE(relayado.enviar("depois"));
    EXPECT_EQ(conexao->esperarRecebido(6), "depois");
    conexao->enviar("ainda");
    EXPECT_EQ(relayado.receber(5), "ainda");
}

TEST(Destruicao, FechaRelaysAbertosEDiscagensPendentes) {
    PilhaFalsa pilha;
    std::stop_source contexto;
    auto encaminhadores = Encaminhadores::iniciar(pilha, {"10.0.0.1:80"}, contexto.get_token());
    ASSERT_TRUE(encaminhadores.has_value());
    const auto porta = (*encaminhadores)->portas().at("10.0.0.1:80");

    ClienteLocal relayado(porta);
    ASSERT_TRUE(relayado.conectado());
    auto conexao = pilha.esperarConexao();
    ASSERT_NE(conexao, nullptr);
    pilha.responder(Resposta::nunca);
    ClienteLocal discando(porta);
    ASSERT_TRUE(discando.conectado());
    ASSERT_EQ(pilha.esperarDiscagens(2).size(), 2u);

    encaminhadores->reset();

    EXPECT_TRUE(conexao->fechada());
    EXPECT_EQ(pilha.pendentes(), 0u);
    for (auto* cliente : {&relayado, &discando}) {
        const auto [dados, fim] = cliente->receberAteOFim();
        EXPECT_EQ(dados, "");
        EXPECT_NE(fim, ClienteLocal::Fim::semFim);
    }
}

}  // namespace
}  // namespace quro
