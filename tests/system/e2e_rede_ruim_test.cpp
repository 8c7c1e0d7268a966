// The program against the real gateway through a relay that spoils the path:
// loss, duplication with reordering, paths like the internet's, a policer and
// a short path with heavy loss, the path gone for ten seconds, and the gateway
// restarted mid-transfer. Every byte must arrive, in order, both ways.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_programa.hpp"
#include "testkit/impairment_relay.hpp"

namespace quro::e2e {
namespace {

using testkit::Direction;
using testkit::Gateway;
using testkit::Impairment;
using testkit::ImpairmentRelay;
using testkit::TcpService;

class E2eRedeRuimTest : public TesteE2e {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(iniciarComRelay(0)); }

    /// The gateway with its echo service and, when `descarga` is not 0, a
    /// source of that many bytes; the relay; the program forwarding to both.
    void iniciarComRelay(std::uint64_t descarga) {
        ASSERT_NO_FATAL_FAILURE(TesteE2e::SetUp());
        std::vector<std::string> destinos{destino()};
        if (descarga > 0) {
            fonte_ = gateway_->add_service(TcpService::Mode::source, 0, descarga);
            ASSERT_NE(fonte_, nullptr);
            destinos.push_back(destino(fonte_->port()));
        }
        // On the client's loopback, between the program and the gateway.
        relay_ = ImpairmentRelay::start("127.0.0.1", gateway_->link_ip(), gateway_->listen_port());
        ASSERT_NE(relay_, nullptr);
        ASSERT_EQ(iniciarPrograma(destinos, relay_->endpoint()), "");
    }

    /// Echoes `tamanho` bytes through the tunnel, writing and reading at
    /// once, while `durante` runs on this thread (a gateway it restarts is
    /// tied to the thread that started it); every byte must come back.
    /// Returns the longest wait for the next piece of the echo.
    std::chrono::milliseconds ecoar(std::size_t tamanho, std::function<void()> durante = {}) {
        const auto enviado = aleatorio(tamanho, 11);
        // A stall after the path returns lasts as long as the far end's
        // backed-off timer: wait out far more than that.
        Cliente cliente(tunel_.portas.at(destino()), 90s);
        EXPECT_TRUE(cliente.conectado());
        if (!cliente.conectado()) return {};
        std::string recebido;
        std::chrono::milliseconds maiorEspera{0};
        std::jthread escritor([&] { EXPECT_TRUE(cliente.enviar(enviado)); });
        std::jthread leitor([&] {
            // In pieces small enough that even a slow path delivers one
            // well within a second.
            constexpr std::size_t kPedaco = 16 * 1024;
            auto antes = std::chrono::steady_clock::now();
            while (recebido.size() < enviado.size()) {
                const auto pedaco =
                    cliente.receber(std::min(kPedaco, enviado.size() - recebido.size()));
                if (pedaco.empty()) break;
                recebido += pedaco;
                const auto agora = std::chrono::steady_clock::now();
                maiorEspera =
                    std::max(maiorEspera,
                             std::chrono::duration_cast<std::chrono::milliseconds>(agora - antes));
                antes = agora;
            }
        });
        if (durante) durante();
        escritor.join();
        leitor.join();
        EXPECT_EQ(recebido.size(), enviado.size());
        EXPECT_TRUE(recebido == enviado) << "the echoed bytes differ";
        return maiorEspera;
    }

    /// Downloads the source's `tamanho` bytes to the end of the stream; the
    /// source sends byte `k` of the stream as `k mod 256`. Returns the longest
    /// wait for the next piece.
    std::chrono::milliseconds descarregar(std::size_t tamanho) {
        Cliente cliente(tunel_.portas.at(destino(fonte_->port())), 90s);
        EXPECT_TRUE(cliente.conectado());
        if (!cliente.conectado()) return {};
        constexpr std::size_t kPedaco = 16 * 1024;
        std::size_t recebidos = 0;
        std::size_t primeiroErrado = tamanho;
        std::chrono::milliseconds maiorEspera{0};
        auto antes = std::chrono::steady_clock::now();
        for (;;) {
            const auto pedaco = cliente.receber(kPedaco);
            if (pedaco.empty()) break;
            for (std::size_t i = 0; i < pedaco.size() && primeiroErrado == tamanho; ++i) {
                if (static_cast<unsigned char>(pedaco[i]) != ((recebidos + i) & 0xff))
                    primeiroErrado = recebidos + i;
            }
            recebidos += pedaco.size();
            const auto agora = std::chrono::steady_clock::now();
            maiorEspera = std::max(
                maiorEspera, std::chrono::duration_cast<std::chrono::milliseconds>(agora - antes));
            antes = agora;
            if (pedaco.size() < kPedaco) break;  // the end of the stream, or a failure
        }
        EXPECT_EQ(cliente.receberAteOFim().second, Cliente::Fim::fimDoFluxo);
        EXPECT_EQ(recebidos, tamanho);
        EXPECT_EQ(primeiroErrado, tamanho) << "the downloaded bytes differ from here on";
        return maiorEspera;
    }

    std::unique_ptr<ImpairmentRelay> relay_;
    TcpService* fonte_ = nullptr;
};

struct CasoDeRede {
    const char* nome;
    Impairment caminho;
    std::size_t tamanho;
};

class E2eRedeRuimComPerda : public E2eRedeRuimTest,
                            public ::testing::WithParamInterface<CasoDeRede> {};

TEST_P(E2eRedeRuimComPerda, TodosOsBytesChegamNosDoisSentidos) {
    relay_->set_both(GetParam().caminho);
    ecoar(GetParam().tamanho);
}

INSTANTIATE_TEST_SUITE_P(Caminhos, E2eRedeRuimComPerda,
                         ::testing::Values(CasoDeRede{"Perda1PorCento", {.loss = 0.01}, 4u << 20},
                                           CasoDeRede{"Perda5PorCento", {.loss = 0.05}, 1u << 20},
                                           CasoDeRede{
                                               "DuplicacaoEReordenacao",
                                               {.duplicate = 0.05, .reorder = 0.1, .delay = 2ms},
                                               4u << 20}),
                         [](const auto& caso) { return std::string(caso.param.nome); });

/// Paths like the internet's: a round trip of tens of milliseconds each way
/// split evenly, a bottleneck with a finite queue, light loss.
struct CaminhoDaInternet {
    const char* nome;
    Impairment caminho;
    std::size_t tamanho;
    /// No loss but the queue's own: the echo never waits over a second.
    bool limpo;
};

class E2eCaminhosDaInternet : public E2eRedeRuimTest,
                              public ::testing::WithParamInterface<CaminhoDaInternet> {};

TEST_P(E2eCaminhosDaInternet, TodosOsBytesChegamSemParadasLongas) {
    relay_->set_both(GetParam().caminho);
    const auto maiorEspera = ecoar(GetParam().tamanho);
    if (GetParam().limpo) {
        EXPECT_LE(maiorEspera, 1000ms)
            << "drops at the bottleneck: " << relay_->tail_drops(Direction::to_gateway)
            << " to the gateway, " << relay_->tail_drops(Direction::to_client) << " to the program";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caminhos, E2eCaminhosDaInternet,
    ::testing::Values(
        CaminhoDaInternet{"Ida30msGargalo100Mbit",
                          {.delay = 15ms, .rate = 100'000'000, .queue_limit = 50ms},
                          8u << 20,
                          true},
        // With no rate cap the gateway's own socket is the bottleneck, and
        // when a loaded machine starves it, a lost retransmission still
        // costs a backed-off timeout here: every byte is checked, the
        // waits not yet.
        CaminhoDaInternet{"Ida100msSemGargalo", {.delay = 50ms}, 4u << 20, false},
        CaminhoDaInternet{"Ida30msPerda1PorCento", {.loss = 0.01, .delay = 15ms}, 2u << 20, false},
        CaminhoDaInternet{"FilaPequena20Mbit",
                          {.loss = 0.001, .delay = 20ms, .rate = 20'000'000, .queue_datagrams = 30},
                          2u << 20,
                          false}),
    [](const auto& caso) { return std::string(caso.param.nome); });

TEST_F(E2eRedeRuimTest, CaminhoBloqueadoDezSegundosNoMeioDaTransferencia) {
    // A 10 Mbit/s path keeps the transfer going for the whole block.
    relay_->set_both({.rate = 10'000'000});
    ecoar(8u << 20, [&] {
        std::this_thread::sleep_for(2s);
        relay_->block(true);
        std::this_thread::sleep_for(10s);
        relay_->block(false);
    });
}

TEST_F(E2eRedeRuimTest, GatewayReiniciadoComAsMesmasChavesNoMeioDaTransferencia) {
    relay_->set_both({.rate = 10'000'000});
    ecoar(8u << 20, [&] {
        std::this_thread::sleep_for(2s);
        std::string porque;
        EXPECT_TRUE(gateway_->restart(false, &porque)) << porque;
    });
}

/// Paths with little room: a policer, which holds a bounded number of
/// datagrams in flight and drops the rest with no queueing delay first, and a
/// short path with heavy loss. Every byte must arrive, and no wait for the
/// next piece may last longer than `limite`, well above what the program
/// shows today: a guard against losing ground, not a target.
struct CaminhoApertado {
    const char* nome;
    Impairment caminho;
    std::size_t descarga;
    std::size_t eco;
    std::chrono::milliseconds limite;
};

class E2eCaminhosApertados : public E2eRedeRuimTest,
                             public ::testing::WithParamInterface<CaminhoApertado> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(iniciarComRelay(GetParam().descarga)); }

    void verificarEspera(std::chrono::milliseconds maiorEspera) {
        std::cout << "longest wait: " << maiorEspera.count() << " ms; dropped to the gateway "
                  << relay_->tail_drops(Direction::to_gateway) << " in the delay line and "
                  << relay_->random_drops(Direction::to_gateway) << " at random, to the program "
                  << relay_->tail_drops(Direction::to_client) << " and "
                  << relay_->random_drops(Direction::to_client) << "\n";
        RecordProperty("longest_wait_ms", static_cast<int>(maiorEspera.count()));
        EXPECT_LE(maiorEspera, GetParam().limite);
    }
};

TEST_P(E2eCaminhosApertados, DescargaChegaInteiraSemParadaLonga) {
    relay_->set_both(GetParam().caminho);
    verificarEspera(descarregar(GetParam().descarga));
}

TEST_P(E2eCaminhosApertados, EcoChegaInteiroSemParadaLonga) {
    relay_->set_both(GetParam().caminho);
    verificarEspera(ecoar(GetParam().eco));
}

INSTANTIATE_TEST_SUITE_P(
    Caminhos, E2eCaminhosApertados,
    ::testing::Values(
        // 100 ms round trip, no rate cap, 600 datagrams in the delay line
        // each way: about 140 Mbit/s of datagrams before the policer drops.
        CaminhoApertado{
            "Policiado100ms", {.delay = 50ms, .in_flight_limit = 600}, 4u << 20, 4u << 20, 8000ms},
        CaminhoApertado{
            "Ida1msPerda5PorCento", {.loss = 0.05, .delay = 500us}, 4u << 20, 4u << 20, 8000ms}),
    [](const auto& caso) { return std::string(caso.param.nome); });

}  // namespace
}  // namespace quro::e2e
