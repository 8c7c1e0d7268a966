// The program against the real gateway: destinations that refuse, never
// answer, have port 0, or are the tunnel address itself.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

struct CasoFechado {
    const char* nome;
    std::string destino;
};

using E2eFalhasTest = TesteE2e;

TEST_F(E2eFalhasTest, DiscagemRecusadaFechaAConexaoLocal) {
    const std::string prefixo = gateway_->tunnel_ip().substr(0, gateway_->tunnel_ip().rfind('.'));
    const CasoFechado casos[] = {
        {"porta sem servico", gateway_->tunnel_ip() + ":9"},
        {"porta zero", gateway_->tunnel_ip() + ":0"},
        {"o proprio endereco do tunel", gateway_->client_tunnel_ip() + ":80"},
    };
    std::vector<std::string> encaminhar;
    for (const auto& caso : casos) encaminhar.push_back(caso.destino);
    ASSERT_EQ(tunel_.iniciar(*gateway_, encaminhar), "");

    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        for (int vez = 0; vez < 2; ++vez) {
            Cliente cliente(tunel_.portas.at(caso.destino));
            ASSERT_TRUE(cliente.conectado());
            const auto [dados, fim] = cliente.receberAteOFim();
            EXPECT_EQ(dados, "");
            EXPECT_NE(fim, Cliente::Fim::semFim);
        }
    }
}

TEST_F(E2eFalhasTest, DestinoQueNuncaRespondeFechaAoFimDoPrazo) {
    // An address of the gateway's network that it routes nowhere.
    const std::string prefixo = gateway_->tunnel_ip().substr(0, gateway_->tunnel_ip().rfind('.'));
    const std::string destino = prefixo + ".99:80";
    ASSERT_EQ(tunel_.iniciar(*gateway_, {destino}), "");

    const auto inicio = std::chrono::steady_clock::now();
    Cliente cliente(tunel_.portas.at(destino), std::chrono::seconds(60));
    ASSERT_TRUE(cliente.conectado());
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "");
    EXPECT_NE(fim, Cliente::Fim::semFim);
    // Not closed before the connection set-up limit.
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(14));
}

}  // namespace
}  // namespace quro::e2e
