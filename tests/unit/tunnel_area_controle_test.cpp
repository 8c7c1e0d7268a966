/*
 * Checks how valorControle searches a buffer of control messages for the value of one level and
 * type. Each table row describes its messages as plain numbers, areaDe lays them out in memory at
 * a fixed step, and the test body may shorten the buffer before the search. The result is compared
 * with a value or with nothing. Lengths claimed in the headers are independent of the real layout,
 * so a row can state a false one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/area_controle.hpp"

namespace quro {
namespace {

constexpr int kNivel = 17;
constexpr int kTipo = 3;
// The mask rounds up correctly only when the alignment is a power of two. With a 16-byte header
// and an alignment of 8, the data starts at 16, kComValor is 20 and kPasso is 24.
constexpr std::size_t kDados =
    (sizeof(CabecalhoControle) + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);
constexpr std::size_t kComValor = kDados + sizeof(std::uint32_t);
constexpr std::size_t kPasso = (kComValor + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);

/// One control message: a header claiming `comprimento`, then a 32-bit value,
/// padded to the next header.
struct Mensagem {
    // Goes into the header as given, while areaDe still advances by kPasso, so a false length
    // never moves the next message.
    std::size_t comprimento;
    int nivel;
    int tipo;
    std::uint32_t valor;
};

std::vector<std::byte> areaDe(const std::vector<Mensagem>& mensagens) {
    std::vector<std::byte> area;
    for (const Mensagem& m : mensagens) {
        const std::size_t inicio = area.size();
        area.resize(inicio + kPasso);
        const CabecalhoControle cabecalho{m.comprimento, m.nivel, m.tipo};
        std::memcpy(area.data() + inicio, &cabecalho, sizeof cabecalho);
        std::memcpy(area.data() + inicio + kDados, &m.valor, sizeof m.valor);
    }
    return area;
}

struct Caso {
    std::string nome;
    std::vector<Mensagem> mensagens;
    std::optional<std::size_t> cortarEm;  // the area the system reports, if shorter
    bool truncada;
    std::optional<std::uint32_t> esperado;

    friend void PrintTo(const Caso& c, std::ostream* saida) { *saida << c.nome; }
};

class AreaControle : public testing::TestWithParam<Caso> {};

TEST_P(AreaControle, AchaOValorOuPara) {
    std::vector<std::byte> area = areaDe(GetParam().mensagens);
    // Cutting after the layout is built leaves headers that claim bytes the area no longer holds.
    // With a 16-byte header and an alignment of 8, segunda_cortada keeps 40 of 48 bytes: the
    // second header is whole but its value is gone.
    if (GetParam().cortarEm) area.resize(*GetParam().cortarEm);
    EXPECT_EQ(valorControle(area, GetParam().truncada, kNivel, kTipo), GetParam().esperado);
}

// A length shorter than the header has to end the search: comprimento_zero_primeiro expects
// nothing although a matching message follows, because a step of zero would land on the same
// header again. In comprimento_enorme the length is the largest size_t, which wraps around to 0 if
// rounded up to the alignment.
INSTANTIATE_TEST_SUITE_P(
    Percurso, AreaControle,
    testing::Values(
        Caso{"sozinha", {{kComValor, kNivel, kTipo, 1452}}, {}, false, 1452},
        Caso{"depois_de_outra",
             {{kComValor, kNivel, 9, 7}, {kComValor, kNivel, kTipo, 1280}},
             {},
             false,
             1280},
        Caso{"primeira_de_duas",
             {{kComValor, kNivel, kTipo, 5}, {kComValor, kNivel, kTipo, 6}},
             {},
             false,
             5},
        Caso{"so_outro_nivel", {{kComValor, kNivel + 1, kTipo, 5}}, {}, false, std::nullopt},
        Caso{"area_vazia", {}, {}, false, std::nullopt},
        Caso{"menor_que_um_cabecalho",
             {{kComValor, kNivel, kTipo, 5}},
             sizeof(CabecalhoControle) - 1,
             false,
             std::nullopt},
        Caso{"truncada", {{kComValor, kNivel, kTipo, 5}}, {}, true, std::nullopt},
        Caso{"comprimento_zero_primeiro",
             {{0, kNivel, 9, 0}, {kComValor, kNivel, kTipo, 5}},
             {},
             false,
             std::nullopt},
        Caso{"comprimento_zero_sozinho", {{0, kNivel, kTipo, 5}}, {}, false, std::nullopt},
        Caso{"comprimento_dentro_do_cabecalho",
             {{sizeof(CabecalhoControle) - 1, kNivel, 9, 0}},
             {},
             false,
             std::nullopt},
        Caso{"comprimento_alem_da_area", {{kPasso + 1, kNivel, kTipo, 5}}, {}, false, std::nullopt},
        Caso{"comprimento_enorme", {{~std::size_t{0}, kNivel, 9, 0}}, {}, false, std::nullopt},
        Caso{"cabecalho_sem_dados",
             {{sizeof(CabecalhoControle), kNivel, kTipo, 5}},
             {},
             false,
             std::nullopt},
        Caso{"segunda_cortada",
             {{kComValor, kNivel, 9, 7}, {kComValor, kNivel, kTipo, 5}},
             kPasso + sizeof(CabecalhoControle),
             false,
             std::nullopt}),
    [](const testing::TestParamInfo<Caso>& c) { return c.param.nome; });

}  // namespace
}  // namespace quro
