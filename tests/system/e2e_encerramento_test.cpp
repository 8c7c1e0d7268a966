// The program against the real gateway: it stops with status 0 on "sair" and
// on the end of its input while relayed connections are open.

#include <gtest/gtest.h>

#include <string>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using testkit::Gateway;
using testkit::TcpService;

struct CasoParada {
    const char* nome;
    bool porSair;
};

TEST(E2eEncerramento, ParaComConexoesAbertas) {
    const CasoParada casos[] = {{"sair", true}, {"fim da entrada", false}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        std::string porque;
        auto gateway = Gateway::start(&porque);
        ASSERT_NE(gateway, nullptr) << porque;
        auto* eco = gateway->add_service(TcpService::Mode::echo);
        ASSERT_NE(eco, nullptr);
        const std::string destino = gateway->tunnel_ip() + ":" + std::to_string(eco->port());
        Tunel tunel;
        ASSERT_EQ(tunel.iniciar(*gateway, {destino}), "");

        Cliente aberta(tunel.portas.at(destino));
        ASSERT_TRUE(aberta.conectado());
        ASSERT_TRUE(aberta.enviar("ola"));
        EXPECT_EQ(aberta.receber(3), "ola");
        Cliente ociosa(tunel.portas.at(destino));
        ASSERT_TRUE(ociosa.conectado());

        if (caso.porSair) {
            ASSERT_TRUE(tunel.programa->write("  sair \r\n"));
        } else {
            tunel.programa->closeStdin();
        }
        EXPECT_EQ(tunel.programa->wait(kEspera), 0);
    }
}

}  // namespace
}  // namespace quro::e2e
