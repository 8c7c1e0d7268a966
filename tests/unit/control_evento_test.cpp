#include <gtest/gtest.h>

#include <string>

#include "control/escapar.hpp"
#include "control/evento.hpp"

namespace quro {
namespace {

struct CasoTexto {
    std::string entrada;
    std::string esperado;  // the JSON string, quotes included
};

class TextoJson : public testing::TestWithParam<CasoTexto> {};

TEST_P(TextoJson, EscapaComoALinhaExige) {
    std::string saida;
    acrescentarTextoJson(saida, GetParam().entrada);
    EXPECT_EQ(saida, GetParam().esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, TextoJson,
    testing::Values(CasoTexto{"simples", R"("simples")"}, CasoTexto{"a\"b\\c", R"("a\"b\\c")"},
                    CasoTexto{"<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
                    CasoTexto{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    CasoTexto{std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
                    CasoTexto{"del\x7f", "\"del\x7f\""},
                    CasoTexto{"configuração inválida: é ú ã", "\"configuração inválida: é ú ã\""},
                    // Non-printable but valid non-ASCII stays as UTF-8, except the two
                    // line separators.
                    CasoTexto{"\xC2\x85\xC2\xA0\xE2\x80\x8B", "\"\xC2\x85\xC2\xA0\xE2\x80\x8B\""},
                    CasoTexto{"a\xE2\x80\xA8"
                              "b\xE2\x80\xA9",
                              R"("a\u2028b\u2029")"},
                    CasoTexto{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                    CasoTexto{"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                    // Each byte that is not valid UTF-8 on its own.
                    CasoTexto{"a\xFF"
                              "b",
                              R"("a\ufffdb")"},
                    CasoTexto{"\xC3", R"("\ufffd")"},
                    CasoTexto{"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
                    CasoTexto{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    CasoTexto{"\xC0\xAF", R"("\ufffd\ufffd")"}));

struct CasoEvento {
    std::string nome;
    Evento evento;
    std::string linha;
};

class LinhaEvento : public testing::TestWithParam<CasoEvento> {};

TEST_P(LinhaEvento, ChavesEmOrdemDeBytesSemEspacos) {
    EXPECT_EQ(codificarEvento(GetParam().evento), GetParam().linha);
}

INSTANTIATE_TEST_SUITE_P(
    Eventos, LinhaEvento,
    testing::Values(
        CasoEvento{"erro", eventoErro("endereço do túnel: \"a&b<c\""),
                   "{\"evento\":\"erro\",\"mensagem\":\"endereço do túnel: "
                   "\\\"a\\u0026b\\u003cc\\\"\"}\n"},
        CasoEvento{"pronto_vazio", eventoPronto({}),
                   "{\"evento\":\"pronto\",\"portas\":{},\"versao\":\"1.0.0\"}\n"},
        CasoEvento{
            "pronto_portas",
            eventoPronto({{"10.0.0.2:80", 40001}, {"10.0.0.10:22", 40002}, {"1.2.3.4:5", 7}}),
            "{\"evento\":\"pronto\",\"portas\":{\"1.2.3.4:5\":7,\"10.0.0.10:22\":40002,"
            "\"10.0.0.2:80\":40001},\"versao\":\"1.0.0\"}\n"},
        CasoEvento{"estado", eventoEstado(1700000000),
                   "{\"evento\":\"estado\",\"ultimo_handshake\":1700000000}\n"},
        CasoEvento{"estado_zero", eventoEstado(0),
                   "{\"evento\":\"estado\",\"ultimo_handshake\":0}\n"},
        CasoEvento{"ordem_de_bytes",
                   Evento{{"b", std::int64_t{-9223372036854775807 - 1}},
                          {"\xC3\xA9", std::string("x")},
                          {"B", std::int64_t{1}},
                          {"a", std::string("y")}},
                   "{\"B\":1,\"a\":\"y\",\"b\":-9223372036854775808,\"\xC3\xA9\":\"x\"}\n"}),
    [](const testing::TestParamInfo<CasoEvento>& caso) { return caso.param.nome; });

}  // namespace
}  // namespace quro
