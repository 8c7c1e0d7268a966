#include <gtest/gtest.h>

#include <string>

#include "control/configuracao_verificada.hpp"

namespace quro {
namespace {

constexpr std::string_view kPrivada = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPrivadaHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kPublica = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
constexpr std::string_view kPublicaHex =
    "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

/// A configuration line from its parts; an empty part leaves its key out.
std::string linha(std::string_view privada, std::string_view publica, std::string_view endereco,
                  std::string_view allowed_ips = R"(["10.0.0.0/24"])") {
    std::string texto = "{";
    if (!privada.empty()) texto.append(R"("chave_privada":)").append(privada).append(",");
    if (!endereco.empty()) texto.append(R"("endereco":)").append(endereco).append(",");
    texto.append(R"("peer":{"endpoint":"127.0.0.1:51820")");
    if (!publica.empty()) texto.append(R"(,"chave_publica":)").append(publica);
    if (!allowed_ips.empty()) texto.append(R"(,"allowed_ips":)").append(allowed_ips);
    texto.append("}}\n");
    return texto;
}

std::string json(std::string_view texto) {
    return "\"" + std::string(texto) + "\"";
}

TEST(VerificarConfiguracao, ConfiguracaoValidaGuardaAChavePrivadaSoEmHex) {
    auto resultado =
        verificarConfiguracao(linha(json(kPrivada), json(kPublica), json("10.0.0.2/24")));
    ASSERT_TRUE(resultado.has_value())
        << resultado.error().contexto << ": " << resultado.error().erro;
    EXPECT_EQ(resultado->registro.ChavePrivada, "");
    EXPECT_EQ(resultado->chavePrivadaHex.ver(), kPrivadaHex);
    EXPECT_EQ(resultado->chavePublicaHex, kPublicaHex);
    EXPECT_EQ(resultado->endereco, (PrefixoIpv4{{10, 0, 0, 2}, 24}));
    EXPECT_EQ(resultado->registro.Peer.AllowedIPs, std::vector<std::string>{"10.0.0.0/24"});
    EXPECT_EQ(resultado->registro.Peer.Endpoint, "127.0.0.1:51820");
}

TEST(VerificarConfiguracao, ChaveComEspacosEChaveMaiusculaSaoAceitas) {
    std::string texto = R"({"CHAVE_PRIVADA":"  )" + std::string(kPrivada) +
                        R"( ","endereco":"10.0.0.2/32","peer":{"chave_publica":")" +
                        std::string(kPublica) + R"(","allowed_ips":["0.0.0.0/0"]}})";
    auto resultado = verificarConfiguracao(texto);
    ASSERT_TRUE(resultado.has_value()) << resultado.error().erro;
    EXPECT_EQ(resultado->chavePrivadaHex.ver(), kPrivadaHex);
}

struct Caso {
    std::string nome;
    std::string linha;
    std::string contexto;
    std::string erro;  // empty: any text
};

class PrimeiraFalha : public testing::TestWithParam<Caso> {};

TEST_P(PrimeiraFalha, EAQueESeRelata) {
    auto resultado = verificarConfiguracao(GetParam().linha);
    ASSERT_FALSE(resultado.has_value());
    EXPECT_EQ(resultado.error().contexto, GetParam().contexto);
    if (!GetParam().erro.empty()) {
        EXPECT_EQ(resultado.error().erro, GetParam().erro);
    }
}

const std::string kChaveInvalida = "chave WireGuard inválida";
const std::string P = json(kPrivada);
const std::string G = json(kPublica);
const std::string E = json("10.0.0.2/24");

INSTANTIATE_TEST_SUITE_P(
    Ordem, PrimeiraFalha,
    testing::Values(
        Caso{"json", "{\"chave_privada\":1,\"endereco\":\"x\"}", "configuração inválida", ""},
        Caso{"objeto_vazio", "{}\n", "chave privada", kChaveInvalida},
        Caso{"null", "null\n", "chave privada", kChaveInvalida},
        Caso{"privada_antes_do_resto", linha(json("x"), json("y"), json("z"), "[]"),
             "chave privada", kChaveInvalida},
        Caso{"privada_sem_preenchimento",
             linha(json("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"), G, E), "chave privada",
             kChaveInvalida},
        Caso{"publica_ausente", linha(P, "", E), "chave pública do gateway", kChaveInvalida},
        Caso{"publica_31_bytes",
             linha(P, json("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), json("x"), "[]"),
             "chave pública do gateway", kChaveInvalida},
        Caso{"endereco_ausente", linha(P, G, ""), "endereço do túnel", R"("")"},
        Caso{"endereco_sem_comprimento", linha(P, G, json("10.0.0.2"), "[]"), "endereço do túnel",
             R"("10.0.0.2")"},
        Caso{"endereco_zero_a_esquerda", linha(P, G, json("10.0.0.02/24")), "endereço do túnel",
             R"("10.0.0.02/24")"},
        Caso{"comprimento_zero_a_esquerda", linha(P, G, json("10.0.0.2/08")), "endereço do túnel",
             R"("10.0.0.2/08")"},
        Caso{"endereco_ipv6", linha(P, G, json("fd00::2/64")), "endereço do túnel",
             R"("fd00::2/64")"},
        Caso{"endereco_citado", linha(P, G, json(R"(a&b<c\"\t\u00a0)")), "endereço do túnel",
             R"("a&b<c\"\t\u00a0")"},
        Caso{"allowed_ips_vazia", linha(P, G, E, "[]"), "allowed_ips", "lista vazia"},
        Caso{"allowed_ips_ausente", linha(P, G, E, ""), "allowed_ips", "lista vazia"},
        Caso{"allowed_ips_null", linha(P, G, E, "null"), "allowed_ips", "lista vazia"}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

}  // namespace
}  // namespace quro
