/*
 * Checks how many datagrams EnvioSegmentado groups into one segmented send. Every row builds
 * buffers of given sizes, feeds the sender any earlier refusals, then asks once for the length of
 * the run at the front of the list. Refusals must come before that question because they change
 * what the sender will still group. The run is also bounded by the caller's room, a segment count
 * and the UDP payload size.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/envio_segmentado.hpp"

namespace {

using quro::EnvioSegmentado;
using quro::kMaxCargaUdp;
using Recusa = EnvioSegmentado::Recusa;

/// Datagram sizes in groups of (size, how many), the refusals the sender met
/// before, the room the caller gives and the run one send then carries.
struct Caso {
    std::string nome;
    bool ativo;
    std::vector<std::pair<std::size_t, std::size_t>> grupos;
    // Applied in the order listed, each with the segment size that met the refusal.
    std::vector<std::pair<Recusa, std::size_t>> recusas;
    std::size_t espaco;
    std::size_t sequencia;

    friend void PrintTo(const Caso& c, std::ostream* out) { *out << c.nome; }
};

class EnvioSegmentadoTest : public testing::TestWithParam<Caso> {};

TEST_P(EnvioSegmentadoTest, LevaASequenciaQueUmEnvioComporta) {
    const Caso& c = GetParam();
    // Owns the bytes that the spans below only point at, so it has to live until the run has been
    // computed.
    std::vector<std::vector<std::byte>> dados;
    for (const auto& [tamanho, quantos] : c.grupos)
        for (std::size_t i = 0; i < quantos; ++i) dados.emplace_back(tamanho);
    const std::vector<std::span<const std::byte>> datagramas(dados.begin(), dados.end());

    EnvioSegmentado envio(c.ativo);
    // The return value tells whether the refusal taught anything. It is expected to be true even
    // for a size above one already refused, which leaves the limit where it was.
    for (const auto& [recusa, segmento] : c.recusas)
        EXPECT_EQ(envio.aprenderRecusa(recusa, segmento), recusa != Recusa::nenhuma);
    EXPECT_EQ(envio.sequencia(datagramas, c.espaco), c.sequencia);
}

// Equal to the largest segment count a run may have, so with this room another rule decides the
// result.
constexpr std::size_t kSemLimite = 64;
// A segment of which 40 fill one payload and 41 would not.
constexpr std::size_t kSegmentoGrande = kMaxCargaUdp / 40;

// A smaller datagram joins the run and closes it: sizes 100, 100, 50, 100 give 3. An empty one is
// left out, so 100, 100, 0 give 2. After 1000 is refused, 999 still goes in a run of 3 but 1000
// goes alone. A later refusal at 2000 does not raise that limit, so 1500 also goes alone.
INSTANTIATE_TEST_SUITE_P(
    Casos, EnvioSegmentadoTest,
    testing::Values(
        Caso{"sem_segmentacao_envia_um", false, {{100, 3}}, {}, kSemLimite, 1},
        Caso{"tamanhos_iguais_fazem_uma_sequencia", true, {{100, 3}}, {}, kSemLimite, 3},
        Caso{"um_menor_fecha_a_sequencia", true, {{100, 2}, {50, 1}, {100, 1}}, {}, kSemLimite, 3},
        Caso{"um_vazio_nao_a_fecha", true, {{100, 2}, {0, 1}}, {}, kSemLimite, 2},
        Caso{"um_maior_comeca_outra", true, {{100, 1}, {200, 2}}, {}, kSemLimite, 1},
        Caso{"um_vazio_primeiro_vai_sozinho", true, {{0, 3}}, {}, kSemLimite, 1},
        Caso{"o_espaco_dado_limita_a_sequencia", true, {{100, 5}}, {}, 2, 2},
        Caso{"no_maximo_64_segmentos", true, {{100, 70}}, {}, 1000, 64},
        Caso{"no_maximo_uma_carga_udp", true, {{kSegmentoGrande, 45}}, {}, kSemLimite, 40},
        Caso{"um_tamanho_recusado_vai_sozinho",
             true,
             {{1000, 3}},
             {{Recusa::tamanho, 1000}},
             kSemLimite,
             1},
        Caso{"um_tamanho_menor_ainda_segue",
             true,
             {{999, 3}},
             {{Recusa::tamanho, 1000}},
             kSemLimite,
             3},
        Caso{"o_tamanho_recusado_so_cai",
             true,
             {{1500, 3}},
             {{Recusa::tamanho, 1000}, {Recusa::tamanho, 2000}},
             kSemLimite,
             1},
        Caso{"a_recusa_do_dispositivo_desliga",
             true,
             {{100, 3}},
             {{Recusa::dispositivo, 100}},
             kSemLimite,
             1},
        Caso{"uma_falha_comum_nao_ensina_nada",
             true,
             {{100, 3}},
             {{Recusa::nenhuma, 100}},
             kSemLimite,
             3}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

}  // namespace
