#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/saida.hpp"
#include "control_dubles.hpp"
#include "testkit/thread_wait.hpp"

namespace quro {
namespace {

TEST(Saida, UmaEscritaPorLinhaCompleta) {
    auto estado = std::make_shared<EscritorGravador::Estado>();
    Saida saida(std::make_unique<EscritorGravador>(estado));
    saida.emitir(eventoEstado(12));
    saida.escreverLinha("quro-tunel 1.0.0\n");
    EXPECT_EQ(estado->linhas,
              (std::vector<std::string>{"{\"evento\":\"estado\",\"ultimo_handshake\":12}\n",
                                        "quro-tunel 1.0.0\n"}));
}

TEST(Saida, DepoisDoPrimeiroErroDeEscritaTudoEDescartado) {
    auto estado = std::make_shared<EscritorGravador::Estado>();
    estado->falharEm = 1;
    Saida saida(std::make_unique<EscritorGravador>(estado));
    for (int i = 0; i < 4; ++i) saida.emitir(eventoEstado(i));
    EXPECT_EQ(estado->tentativas, 2);
    EXPECT_EQ(estado->linhas,
              std::vector<std::string>{"{\"evento\":\"estado\",\"ultimo_handshake\":0}\n"});
}

// The first write holds on until every other task is asleep on the output's
// lock or has come into the writer beside it: without the lock they come in.
TEST(Saida, TarefasSimultaneasNaoMisturamLinhas) {
    auto estado = std::make_shared<EscritorGravador::Estado>();
    Saida saida(std::make_unique<EscritorGravador>(estado));
    constexpr int kTarefas = 4;
    constexpr int kPorTarefa = 200;
    std::vector<testkit::ThreadRef> quem(kTarefas);
    std::latch todas(kTarefas);
    estado->naPrimeira = [&] {
        const auto eu = testkit::this_thread();
        for (const testkit::ThreadRef outra : quem) {
            if (outra.id == eu.id) continue;
            const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (estado->sobrepostas.load() == 0 && !testkit::blocked(outra) &&
                   std::chrono::steady_clock::now() < limite) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    {
        std::vector<std::jthread> tarefas;
        for (int t = 0; t < kTarefas; ++t) {
            tarefas.emplace_back([&, t] {
                quem[static_cast<std::size_t>(t)] = testkit::this_thread();
                todas.arrive_and_wait();
                for (int i = 0; i < kPorTarefa; ++i) saida.emitir(eventoEstado(t * 1000 + i));
            });
        }
    }
    EXPECT_EQ(estado->sobrepostas.load(), 0);
    ASSERT_EQ(estado->linhas.size(), static_cast<std::size_t>(kTarefas * kPorTarefa));
    for (const std::string& linha : estado->linhas) {
        EXPECT_TRUE(linha.starts_with("{\"evento\":\"estado\",\"ultimo_handshake\":")) << linha;
        EXPECT_TRUE(linha.ends_with("}\n")) << linha;
    }
}

// A parent that does not read holds the writer; the engine's lines must not
// wait for it. What fits waits in the queue, the rest is counted, and once
// the output moves a notice says how many were lost, right after the line
// that got out.
TEST(Saida, LinhasDeRegistroNuncaEsperamEAsDescartadasSaoAvisadas) {
    auto estado = std::make_shared<EscritorRetido::Estado>();
    constexpr std::size_t kCapacidade = 20;  // 12 log lines; the rest is kept for events
    {
        Saida saida(std::make_unique<EscritorRetido>(estado), kCapacidade);
        saida.definirAviso([](std::size_t n) { return "perdidas " + std::to_string(n) + "\n"; });
        for (int i = 0; i < 100; ++i) saida.registrar("linha " + std::to_string(i) + "\n");
        estado->liberar();
    }
    std::vector<std::string> esperadas{"linha 0\n", "perdidas 88\n"};
    for (int i = 1; i < 12; ++i) esperadas.push_back("linha " + std::to_string(i) + "\n");
    EXPECT_EQ(estado->escritas(), esperadas);
}

// An event is never dropped: it waits for room behind the log lines and
// returns once it is written, keeping its place in the order.
TEST(Saida, EventosNaoSaoDescartadosERetornamDepoisDeEscritos) {
    auto estado = std::make_shared<EscritorRetido::Estado>();
    Saida saida(std::make_unique<EscritorRetido>(estado), 10);
    for (int i = 0; i < 10; ++i) saida.registrar("registro\n");
    std::atomic<bool> emitido{false};
    std::jthread status([&] {
        saida.emitir(eventoEstado(7));
        emitido = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(emitido.load()) << "returned before the line was written";
    estado->liberar();
    status.join();
    EXPECT_TRUE(emitido.load());
    EXPECT_EQ(estado->escritas(),
              (std::vector<std::string>{"registro\n", "registro\n",
                                        "{\"evento\":\"estado\",\"ultimo_handshake\":7}\n"}));
}

}  // namespace
}  // namespace quro
