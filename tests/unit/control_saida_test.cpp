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

}  // namespace
}  // namespace quro
