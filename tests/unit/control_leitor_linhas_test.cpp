#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/espacos.hpp"
#include "control/leitor_linhas.hpp"
#include "control_dubles.hpp"

namespace quro {
namespace {

TEST(LeitorLinhas, BytesAlemDaLinhaFicamParaALeituraSeguinte) {
    FonteRoteiro fonte({"{\"a\":1}\nsair\n"});
    LeitorLinhas leitor(fonte);
    LinhaLida primeira = leitor.lerLinha();
    EXPECT_EQ(primeira.linha, "{\"a\":1}\n");
    EXPECT_FALSE(primeira.erro);
    LinhaLida segunda = leitor.lerLinha();
    EXPECT_EQ(segunda.linha, "sair\n");
    EXPECT_FALSE(segunda.erro);
    EXPECT_EQ(fonte.leituras, 1);
    LinhaLida fim = leitor.lerLinha();
    EXPECT_EQ(fim.linha, "");
    EXPECT_EQ(fim.erro, "EOF");
}

TEST(LeitorLinhas, LinhaEmPedacosMaioresQueOBuffer) {
    std::string longa(3 * LeitorLinhas::kTamanhoBuffer + 17, 'x');
    FonteRoteiro fonte({longa.substr(0, 5000), longa.substr(5000) + "\nfim"});
    LeitorLinhas leitor(fonte);
    EXPECT_EQ(leitor.lerLinha().linha, longa + "\n");
    LinhaLida parcial = leitor.lerLinha();
    EXPECT_EQ(parcial.linha, "fim");
    EXPECT_EQ(parcial.erro, "EOF");
}

TEST(LeitorLinhas, ErroDeLeituraComLinhaParcial) {
    FonteRoteiro fonte({"meia"}, "falhou");
    LeitorLinhas leitor(fonte);
    LinhaLida lida = leitor.lerLinha();
    EXPECT_EQ(lida.linha, "meia");
    EXPECT_EQ(lida.erro, "falhou");
}

struct CasoAparar {
    std::string texto;
    std::string aparado;
};

class ApararEspacos : public testing::TestWithParam<CasoAparar> {};

TEST_P(ApararEspacos, RemoveSoNasPontas) {
    EXPECT_EQ(apararEspacos(GetParam().texto), GetParam().aparado);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ApararEspacos,
    testing::Values(
        CasoAparar{"sair", "sair"}, CasoAparar{"  sair \r\n", "sair"},
        CasoAparar{"\t\v\fsair\n", "sair"},
        CasoAparar{"\xC2\x85\xC2\xA0sair\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "sair"},
        CasoAparar{"\xE2\x80\xA8\xE2\x80\xA9sair\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "sair"},
        CasoAparar{" sair agora ", "sair agora"}, CasoAparar{"", ""}, CasoAparar{" \n ", ""},
        // Not white space: zero-width space, byte-order mark, a lone
        // continuation byte.
        CasoAparar{"\xE2\x80\x8Bsair", "\xE2\x80\x8Bsair"},
        CasoAparar{"sair\xEF\xBB\xBF", "sair\xEF\xBB\xBF"}, CasoAparar{"\x85sair", "\x85sair"}));

}  // namespace
}  // namespace quro
