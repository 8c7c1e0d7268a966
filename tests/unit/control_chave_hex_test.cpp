#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "control/base64_padrao.hpp"
#include "control/chave_hex.hpp"

namespace quro {
namespace {

constexpr std::string_view kChave = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kChave2 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
constexpr std::string_view kHex2 =
    "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

struct Caso {
    std::string nome;
    std::string texto;
    std::optional<std::string> hex;  // nothing: "chave WireGuard inválida"
};

class ChaveHex : public testing::TestWithParam<Caso> {};

TEST_P(ChaveHex, ConverteOuRecusaComAMesmaMensagem) {
    auto resultado = chaveHex(GetParam().texto);
    if (GetParam().hex) {
        ASSERT_TRUE(resultado.has_value()) << resultado.error();
        EXPECT_EQ(*resultado, *GetParam().hex);
    } else {
        ASSERT_FALSE(resultado.has_value()) << *resultado;
        EXPECT_EQ(resultado.error(), "chave WireGuard inválida");
    }
}

std::string comEspacos(std::string_view antes, std::string_view depois) {
    return std::string(antes).append(kChave).append(depois);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ChaveHex,
    testing::Values(
        Caso{"valida", std::string(kChave), std::string(kHex)},
        Caso{"outra_valida", std::string(kChave2), std::string(kHex2)},
        Caso{"espacos_ascii", comEspacos(" \t\r\n\v\f", "  \n"), std::string(kHex)},
        Caso{"espacos_unicode",
             comEspacos("\xC2\xA0\xE3\x80\x80\xC2\x85", "\xE2\x80\xA9\xE1\x9A\x80"),
             std::string(kHex)},
        Caso{"crlf_no_meio",
             "AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGx\nwdHh8\r=", std::string(kHex)},
        Caso{"bits_de_sobra_1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", std::string(kHex)},
        Caso{"bits_de_sobra_3", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/=", std::string(kHex)},
        Caso{"sem_preenchimento", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", std::nullopt},
        Caso{"31_bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", std::nullopt},
        Caso{"33_bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", std::nullopt},
        Caso{"vazia", "", std::nullopt}, Caso{"so_espacos", "  \xC2\xA0 ", std::nullopt},
        Caso{"alfabeto_url", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", std::nullopt},
        Caso{"espaco_no_meio", "AAECAwQFBgcICQoLDA0ODxAR EhMUFRYXGBkaGxwdHh8=", std::nullopt},
        Caso{"tab_no_meio", "AAECAwQFBgcICQoLDA0ODxAR\tEhMUFRYXGBkaGxwdHh8=", std::nullopt},
        Caso{"texto_depois_do_preenchimento", comEspacos("", "AA=="), std::nullopt},
        Caso{"preenchimento_a_mais", comEspacos("", "="), std::nullopt},
        Caso{"preenchimento_no_meio",
             "AAECAwQFBgcICQoLDA0ODxAR=hMUFRYXGBkaGxwdHh8=", std::nullopt}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

struct CasoBase64 {
    std::string texto;
    std::optional<std::string> bytes;
};

class DecodificarBase64 : public testing::TestWithParam<CasoBase64> {};

TEST_P(DecodificarBase64, QuantaEPreenchimento) {
    std::array<std::uint8_t, 8> destino{};
    std::optional<std::size_t> n = decodificarBase64(GetParam().texto, destino);
    if (!GetParam().bytes) {
        EXPECT_FALSE(n.has_value()) << GetParam().texto;
        return;
    }
    ASSERT_TRUE(n.has_value()) << GetParam().texto;
    EXPECT_EQ(std::string(destino.begin(), destino.begin() + static_cast<std::ptrdiff_t>(*n)),
              *GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, DecodificarBase64,
    testing::Values(CasoBase64{"", ""}, CasoBase64{"QQ==", "A"}, CasoBase64{"QUI=", "AB"},
                    CasoBase64{"QUJD", "ABC"}, CasoBase64{"QUJDRA==", "ABCD"},
                    CasoBase64{"QR==", "A"}, CasoBase64{"QUJ=", "AB"},
                    CasoBase64{"Q\r\nU\nI\r=", "AB"}, CasoBase64{"QUI=\r\n", "AB"},
                    CasoBase64{"QQ=\n=", "A"}, CasoBase64{"QQ", std::nullopt},
                    CasoBase64{"QUI", std::nullopt}, CasoBase64{"Q===", std::nullopt},
                    CasoBase64{"====", std::nullopt}, CasoBase64{"QQ=A", std::nullopt},
                    CasoBase64{"QQ==QQ==", std::nullopt}, CasoBase64{"QUJD*", std::nullopt},
                    // Does not fit the 8-byte destination.
                    CasoBase64{"QUJDREVGR0hJ", std::nullopt}));

}  // namespace
}  // namespace quro
