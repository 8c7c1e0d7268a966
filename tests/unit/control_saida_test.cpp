#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/saida.hpp"

namespace quro {
namespace {

/// Keeps every line; fails the writes numbered in `falhar_em` (0-based).
class EscritorGravador final : public Escritor {
  public:
    struct Estado {
        std::mutex trava;
        std::vector<std::string> linhas;
        int tentativas = 0;
        int falhar_em = -1;
    };

    explicit EscritorGravador(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}

    bool escrever(std::string_view linha) override {
        std::scoped_lock trava(estado_->trava);
        if (estado_->tentativas++ == estado_->falhar_em) return false;
        estado_->linhas.emplace_back(linha);
        return true;
    }

  private:
    std::shared_ptr<Estado> estado_;
};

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
    estado->falhar_em = 1;
    Saida saida(std::make_unique<EscritorGravador>(estado));
    for (int i = 0; i < 4; ++i) saida.emitir(eventoEstado(i));
    EXPECT_EQ(estado->tentativas, 2);
    EXPECT_EQ(estado->linhas,
              std::vector<std::string>{"{\"evento\":\"estado\",\"ultimo_handshake\":0}\n"});
}

TEST(Saida, TarefasSimultaneasNaoMisturamLinhas) {
    auto estado = std::make_shared<EscritorGravador::Estado>();
    Saida saida(std::make_unique<EscritorGravador>(estado));
    constexpr int kTarefas = 4;
    constexpr int kPorTarefa = 200;
    {
        std::vector<std::jthread> tarefas;
        for (int t = 0; t < kTarefas; ++t) {
            tarefas.emplace_back([&saida, t] {
                for (int i = 0; i < kPorTarefa; ++i) saida.emitir(eventoEstado(t * 1000 + i));
            });
        }
    }
    ASSERT_EQ(estado->linhas.size(), static_cast<std::size_t>(kTarefas * kPorTarefa));
    for (const std::string& linha : estado->linhas) {
        EXPECT_TRUE(linha.starts_with("{\"evento\":\"estado\",\"ultimo_handshake\":")) << linha;
        EXPECT_TRUE(linha.ends_with("}\n")) << linha;
    }
}

}  // namespace
}  // namespace quro
