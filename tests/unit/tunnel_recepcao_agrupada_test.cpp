#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tunnel/recepcao_agrupada.hpp"

namespace {

using quro::EnderecoUdp;
using quro::RecepcaoAgrupada;

/// One coalesced receive of `bytes` bytes cut every `segmento`, taken by calls
/// that each give `buffers` buffers of `tamanhoBuffer` bytes.
struct Caso {
    std::string nome;
    std::size_t bytes;
    std::size_t segmento;
    std::size_t buffers;
    std::size_t tamanhoBuffer;
    /// Sizes handed out, one list per call, until the receive is used up.
    std::vector<std::vector<std::size_t>> chamadas;

    friend void PrintTo(const Caso& c, std::ostream* saida) { *saida << c.nome; }
};

class RecepcaoAgrupadaTest : public testing::TestWithParam<Caso> {};

TEST_P(RecepcaoAgrupadaTest, EntregaCadaDatagramaEmOrdemEntreChamadas) {
    const Caso& c = GetParam();
    const EnderecoUdp remetente = EnderecoUdp::ipv4({10, 0, 0, 9}, 51820);
    RecepcaoAgrupada agrupada(4096);
    ASSERT_TRUE(agrupada.vazia());
    // Each byte tells which datagram it belongs to and where in it it sits.
    const std::size_t passo = c.segmento == 0 ? c.bytes : c.segmento;
    for (std::size_t i = 0; i < c.bytes; ++i)
        agrupada.area()[i] = static_cast<std::byte>((i / passo) * 16 + i % passo);
    agrupada.preencher(c.bytes, c.segmento, remetente);

    std::vector<std::vector<std::byte>> memoria(c.buffers, std::vector<std::byte>(c.tamanhoBuffer));
    std::vector<std::span<std::byte>> vistas(memoria.begin(), memoria.end());
    std::size_t datagrama = 0;
    for (const auto& esperado : c.chamadas) {
        ASSERT_FALSE(agrupada.vazia());
        std::vector<std::size_t> tamanhos(c.buffers, 999);
        std::vector<EnderecoUdp> origens(c.buffers);
        const std::size_t recebidos = agrupada.retirar(vistas, tamanhos, origens);
        ASSERT_EQ(recebidos, esperado.size());
        for (std::size_t i = 0; i < recebidos; ++i, ++datagrama) {
            EXPECT_EQ(tamanhos[i], esperado[i]) << "datagram " << datagrama;
            EXPECT_EQ(origens[i].texto(), remetente.texto());
            for (std::size_t b = 0; b < tamanhos[i]; ++b)
                ASSERT_EQ(memoria[i][b], static_cast<std::byte>(datagrama * 16 + b))
                    << "datagram " << datagrama << " byte " << b;
        }
    }
    EXPECT_TRUE(agrupada.vazia());
    std::vector<std::size_t> tamanhos(c.buffers);
    std::vector<EnderecoUdp> origens(c.buffers);
    EXPECT_EQ(agrupada.retirar(vistas, tamanhos, origens), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, RecepcaoAgrupadaTest,
    testing::Values(Caso{"MultiploExato", 300, 100, 4, 128, {{100, 100, 100}}},
                    Caso{"UltimoMenor", 250, 100, 4, 128, {{100, 100, 50}}},
                    Caso{"SemTamanhoDeSegmentoEUmDatagrama", 90, 0, 4, 128, {{90}}},
                    Caso{"DatagramasAlemDosBuffersEsperamAProximaChamada",
                         500,
                         100,
                         2,
                         128,
                         {{100, 100}, {100, 100}, {100}}},
                    Caso{"DatagramaMaiorQueOBufferECortado", 250, 100, 4, 64, {{64, 64, 50}}}),
    [](const testing::TestParamInfo<Caso>& teste) { return teste.param.nome; });

TEST(RecepcaoAgrupada, UmaNovaRecepcaoSubstituiOQueSobrou) {
    RecepcaoAgrupada agrupada(1024);
    agrupada.preencher(300, 100, EnderecoUdp::ipv4({10, 0, 0, 1}, 1));
    std::vector<std::byte> um(128);
    std::vector<std::span<std::byte>> vistas{um};
    std::vector<std::size_t> tamanhos(1);
    std::vector<EnderecoUdp> origens(1);
    ASSERT_EQ(agrupada.retirar(vistas, tamanhos, origens), 1u);

    agrupada.preencher(2000, 0, EnderecoUdp::ipv4({10, 0, 0, 2}, 2));  // more than the buffer holds
    ASSERT_EQ(agrupada.retirar(vistas, tamanhos, origens), 1u);
    EXPECT_EQ(tamanhos[0], 128u);  // the 1024 bytes kept, cut to the caller's buffer
    EXPECT_EQ(origens[0].texto(), "10.0.0.2:2");
    EXPECT_TRUE(agrupada.vazia());
}

}  // namespace
