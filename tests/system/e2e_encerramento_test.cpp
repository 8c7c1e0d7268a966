// The program against the real gateway: it stops with status 0 on "sair" and
// on the end of its input while relayed connections are open.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

struct CasoParada {
    const char* nome;
    bool porSair;
    friend void PrintTo(const CasoParada& caso, std::ostream* os) { *os << caso.nome; }
};

class E2eEncerramento : public TesteE2e, public ::testing::WithParamInterface<CasoParada> {};

TEST_P(E2eEncerramento, ParaComConexoesAbertas) {
    const auto& caso = GetParam();
    ASSERT_EQ(iniciarPrograma({destino()}), "");

    Cliente aberta(tunel_.portas.at(destino()));
    ASSERT_TRUE(aberta.conectado());
    ASSERT_TRUE(aberta.enviar("ola"));
    EXPECT_EQ(aberta.receber(3), "ola");
    Cliente ociosa(tunel_.portas.at(destino()));
    ASSERT_TRUE(ociosa.conectado());

    if (caso.porSair) {
        ASSERT_TRUE(tunel_.programa->write("  sair \r\n"));
    } else {
        tunel_.programa->close_stdin();
    }
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0);
}

INSTANTIATE_TEST_SUITE_P(Paradas, E2eEncerramento,
                         ::testing::Values(CasoParada{"sair", true},
                                           CasoParada{"fim_da_entrada", false}),
                         [](const auto& caso) { return std::string(caso.param.nome); });

}  // namespace
}  // namespace quro::e2e
