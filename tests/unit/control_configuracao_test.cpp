#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/configuracao.hpp"

namespace quro {
namespace {

using Peer = configuracao::peer;

struct Caso {
    std::string nome;
    std::string linha;
    std::optional<configuracao> esperado;  // nothing: the line must be refused
};

class DecodificarConfiguracao : public testing::TestWithParam<Caso> {};

TEST_P(DecodificarConfiguracao, SegueAsRegrasDeLeitura) {
    auto resultado = decodificarConfiguracao(GetParam().linha);
    if (!GetParam().esperado) {
        ASSERT_FALSE(resultado.has_value()) << GetParam().linha;
        EXPECT_FALSE(resultado.error().empty());
        return;
    }
    ASSERT_TRUE(resultado.has_value()) << resultado.error();
    EXPECT_EQ(*resultado, *GetParam().esperado);
}

configuracao completa() {
    return configuracao{"cp",
                        "10.0.0.2/24",
                        Peer{"pub", "gw:51820", {"10.0.0.0/24", "0.0.0.0/0"}, 15},
                        {"10.0.0.1:80", "10.0.0.1:22"}};
}

configuracao comPrivada(std::string chave) {
    configuracao c;
    c.ChavePrivada = std::move(chave);
    return c;
}

configuracao comEndereco(std::string endereco) {
    configuracao c;
    c.Endereco = std::move(endereco);
    return c;
}

configuracao comPeer(Peer peer) {
    configuracao c;
    c.Peer = std::move(peer);
    return c;
}

configuracao comEncaminhar(std::vector<std::string> lista) {
    configuracao c;
    c.Encaminhar = std::move(lista);
    return c;
}

configuracao comKeepalive(std::int64_t valor) {
    Peer p;
    p.PersistentKeepalive = valor;
    return comPeer(p);
}

std::string aninhado(int profundidade) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(profundidade), '[') +
           std::string(static_cast<std::size_t>(profundidade), ']') + "}";
}

const char* kCompleta =
    R"({"chave_privada":"cp","endereco":"10.0.0.2/24","peer":{"chave_publica":"pub",)"
    R"("endpoint":"gw:51820","allowed_ips":["10.0.0.0/24","0.0.0.0/0"],)"
    R"("persistent_keepalive":15},"encaminhar":["10.0.0.1:80","10.0.0.1:22"]})"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Estrutura, DecodificarConfiguracao,
    testing::Values(
        Caso{"completa", kCompleta, completa()}, Caso{"objeto_vazio", "{}\n", configuracao{}},
        Caso{"null", "null\n", configuracao{}},
        Caso{"espacos_em_volta", " \t\r\n{ \"endereco\" : \"e\" }\r\n \n", comEndereco("e")},
        Caso{"sem_quebra_de_linha", R"({"endereco":"e"})", comEndereco("e")},
        Caso{"linha_vazia", "\n", std::nullopt}, Caso{"nada", "", std::nullopt},
        Caso{"texto_depois", "{} x\n", std::nullopt}, Caso{"dois_objetos", "{}{}\n", std::nullopt},
        Caso{"null_depois", "{} null\n", std::nullopt},
        Caso{"virgula_a_mais", R"({"endereco":"e",})", std::nullopt},
        Caso{"objeto_aberto", R"({"endereco":"e")", std::nullopt},
        Caso{"marca_de_ordem_de_bytes", "\xEF\xBB\xBF{}\n", std::nullopt},
        Caso{"controle_cru_no_texto", "{\"endereco\":\"a\tb\"}", std::nullopt},
        Caso{"lista_na_raiz", "[]\n", std::nullopt}, Caso{"numero_na_raiz", "1\n", std::nullopt},
        Caso{"texto_na_raiz", "\"x\"\n", std::nullopt},
        Caso{"booleano_na_raiz", "true\n", std::nullopt},
        Caso{"comentario", "{} // x\n", std::nullopt},
        Caso{"erro_de_tipo_e_de_sintaxe", R"({"endereco":1,)", std::nullopt},
        Caso{"aninhamento_fundo_ignorado", aninhado(500), configuracao{}},
        Caso{"aninhamento_fundo_demais", aninhado(10001), std::nullopt}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

INSTANTIATE_TEST_SUITE_P(
    Chaves, DecodificarConfiguracao,
    testing::Values(
        Caso{"maiusculas", R"({"CHAVE_PRIVADA":"k"})", comPrivada("k")},
        Caso{"mistas_no_peer", R"({"Peer":{"Chave_Publica":"p","ALLOWED_IPS":["a"]}})",
             comPeer(Peer{"p", "", {"a"}, 0})},
        Caso{"escape_na_chave", R"({"chave\u005fprivada":"k"})", comPrivada("k")},
        // U+212A KELVIN SIGN folds to "k" and U+017F LONG S to "s".
        Caso{"dobra_simples_kelvin", R"({"peer":{"persistent_\u212Aeepalive":7}})",
             comKeepalive(7)},
        Caso{"dobra_simples_s_longo", R"({"peer":{"allowed_ip\u017F":["a"]}})",
             comPeer(Peer{"", "", {"a"}, 0})},
        // Dotless i has no simple folding to "i".
        Caso{"sem_dobra_i_sem_ponto", R"({"chave_pr\u0131vada":"k"})", configuracao{}},
        Caso{"desconhecidas_ignoradas",
             R"({"x":{"a":[1,{"b":null}],"c":true},"y":[[]],"z":1.5,"chave_privada":"k"})",
             comPrivada("k")},
        Caso{"campo_do_peer_na_raiz", R"({"chave_publica":"p","endpoint":"e"})", configuracao{}},
        Caso{"campo_da_raiz_no_peer", R"({"peer":{"chave_privada":"k","encaminhar":1}})",
             configuracao{}},
        Caso{"texto_repetido", R"({"chave_privada":"a","CHAVE_PRIVADA":"b"})", comPrivada("b")},
        Caso{"exata_depois_da_dobrada", R"({"Endereco":"a","endereco":"b"})", comEndereco("b")},
        Caso{"lista_repetida", R"({"encaminhar":["a","b"],"encaminhar":["c"]})",
             comEncaminhar({"c"})},
        Caso{"lista_vazia_repetida", R"({"encaminhar":["a"],"encaminhar":[]})", comEncaminhar({})},
        Caso{"numero_repetido", R"({"peer":{"persistent_keepalive":1,"persistent_keepalive":2}})",
             comKeepalive(2)},
        Caso{
            "peer_mesclado",
            R"({"peer":{"chave_publica":"p","endpoint":"e1"},"PEER":{"endpoint":"e2","allowed_ips":["a"]}})",
            comPeer(Peer{"p", "e2", {"a"}, 0})}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

INSTANTIATE_TEST_SUITE_P(
    Null, DecodificarConfiguracao,
    testing::Values(
        Caso{"esvazia_lista", R"({"encaminhar":["a"],"encaminhar":null})", comEncaminhar({})},
        Caso{"esvazia_allowed_ips", R"({"peer":{"allowed_ips":["a"],"allowed_ips":null}})",
             configuracao{}},
        Caso{"ignorado_em_texto", R"({"chave_privada":"k","chave_privada":null})", comPrivada("k")},
        Caso{"ignorado_em_numero",
             R"({"peer":{"persistent_keepalive":3,"persistent_keepalive":null}})", comKeepalive(3)},
        Caso{"ignorado_no_peer", R"({"peer":{"endpoint":"e"},"peer":null})",
             comPeer(Peer{"", "e", {}, 0})},
        Caso{"item_de_lista", R"({"encaminhar":["a",null]})", comEncaminhar({"a", ""})}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

INSTANTIATE_TEST_SUITE_P(
    Tipos, DecodificarConfiguracao,
    testing::Values(
        Caso{"numero_em_texto", R"({"chave_privada":1})", std::nullopt},
        Caso{"booleano_em_texto", R"({"endereco":true})", std::nullopt},
        Caso{"lista_em_texto", R"({"endereco":["x"]})", std::nullopt},
        Caso{"objeto_em_texto", R"({"endereco":{}})", std::nullopt},
        Caso{"texto_no_peer", R"({"peer":"x"})", std::nullopt},
        Caso{"lista_no_peer", R"({"peer":[]})", std::nullopt},
        Caso{"texto_em_lista", R"({"encaminhar":"x"})", std::nullopt},
        Caso{"objeto_em_lista", R"({"peer":{"allowed_ips":{}}})", std::nullopt},
        Caso{"numero_na_lista", R"({"encaminhar":["a",1]})", std::nullopt},
        Caso{"lista_na_lista", R"({"encaminhar":[["a"]]})", std::nullopt},
        Caso{"objeto_na_lista", R"({"encaminhar":[{}]})", std::nullopt},
        Caso{"texto_no_keepalive", R"({"peer":{"persistent_keepalive":"25"}})", std::nullopt},
        Caso{"fracao", R"({"peer":{"persistent_keepalive":25.0}})", std::nullopt},
        Caso{"expoente", R"({"peer":{"persistent_keepalive":1e2}})", std::nullopt},
        Caso{"expoente_com_fracao", R"({"peer":{"persistent_keepalive":2.5E1}})", std::nullopt},
        Caso{"acima_de_int64", R"({"peer":{"persistent_keepalive":9223372036854775808}})",
             std::nullopt},
        Caso{"abaixo_de_int64", R"({"peer":{"persistent_keepalive":-9223372036854775809}})",
             std::nullopt},
        Caso{"muito_acima", R"({"peer":{"persistent_keepalive":99999999999999999999999}})",
             std::nullopt},
        Caso{"maximo_int64", R"({"peer":{"persistent_keepalive":9223372036854775807}})",
             comKeepalive(9223372036854775807)},
        Caso{"minimo_int64", R"({"peer":{"persistent_keepalive":-9223372036854775808}})",
             comKeepalive(-9223372036854775807 - 1)},
        Caso{"negativo", R"({"peer":{"persistent_keepalive":-5}})", comKeepalive(-5)},
        Caso{"menos_zero", R"({"peer":{"persistent_keepalive":-0}})", comKeepalive(0)}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodificarConfiguracao,
    testing::Values(
        Caso{"byte_invalido",
             "{\"endereco\":\"a\xFF"
             "b\"}",
             comEndereco("a\xEF\xBF\xBD"
                         "b")},
        Caso{"sequencia_cortada", "{\"endereco\":\"\xE2\x82\"}",
             comEndereco("\xEF\xBF\xBD\xEF\xBF\xBD")},
        Caso{"substituto_codificado", "{\"endereco\":\"\xED\xA0\x80\"}",
             comEndereco("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
        Caso{"em_item_de_lista", "{\"encaminhar\":[\"\xC0\"]}", comEncaminhar({"\xEF\xBF\xBD"})},
        Caso{"utf8_valido", R"({"endereco":"ação €"})", comEndereco("ação €")},
        Caso{"par_de_escapes", R"({"endereco":"\ud83d\ude00"})", comEndereco("\xF0\x9F\x98\x80")},
        Caso{"alto_sozinho", R"({"endereco":"\ud800x"})", comEndereco("\xEF\xBF\xBDx")},
        Caso{"alto_e_outro_escape", R"({"endereco":"\ud800\u0041"})",
             comEndereco("\xEF\xBF\xBD"
                         "A")},
        Caso{"baixo_sozinho", R"({"endereco":"\udc00"})", comEndereco("\xEF\xBF\xBD")},
        Caso{"dois_altos", R"({"endereco":"\ud800\ud800\udc00"})",
             comEndereco("\xEF\xBF\xBD\xF0\x90\x80\x80")},
        Caso{"barra_invertida_antes", R"({"endereco":"\\ud800"})", comEndereco("\\ud800")},
        Caso{"escape_malformado", R"({"endereco":"\u12"})", std::nullopt},
        Caso{"byte_invalido_fora_de_texto", "{\"endereco\":\"a\"\xFF}", std::nullopt}),
    [](const testing::TestParamInfo<Caso>& caso) { return caso.param.nome; });

// Parents log `erro` events, so a refused line's fault text keeps where and
// what went wrong but never a piece of the line: the marker stands for the
// private key.
constexpr std::string_view kSegredo = "SEGREDOk3yB4se64";

struct LinhaComSegredo {
    std::string nome;
    std::string linha;
    std::string segredo = std::string(kSegredo);

    friend void PrintTo(const LinhaComSegredo& caso, std::ostream* os) { *os << caso.nome; }
};

class FaltaSemConteudo : public testing::TestWithParam<LinhaComSegredo> {};

TEST_P(FaltaSemConteudo, NaoCitaALinha) {
    auto resultado = decodificarConfiguracao(GetParam().linha);
    ASSERT_FALSE(resultado.has_value());
    EXPECT_FALSE(resultado.error().empty());
    EXPECT_EQ(resultado.error().find(GetParam().segredo), std::string::npos) << resultado.error();
}

INSTANTIATE_TEST_SUITE_P(
    Sigilo, FaltaSemConteudo,
    testing::Values(
        LinhaComSegredo{"texto_cortado_no_fim_da_linha",
                        "{\"chave_privada\":\"" + std::string(kSegredo) + "\n"},
        LinhaComSegredo{"texto_sem_fim", "{\"chave_privada\":\"" + std::string(kSegredo)},
        LinhaComSegredo{"caractere_de_controle",
                        "{\"chave_privada\":\"" + std::string(kSegredo) + "\x01\"}"},
        LinhaComSegredo{"escape_malformado",
                        "{\"chave_privada\":\"" + std::string(kSegredo) + "\\q\"}"},
        LinhaComSegredo{"literal_invalido", "{\"chave_privada\":" + std::string(kSegredo) + "}"},
        LinhaComSegredo{"chave_de_objeto_cortada", "{\"" + std::string(kSegredo)},
        LinhaComSegredo{"lixo_depois_do_objeto", "{} " + std::string(kSegredo)},
        LinhaComSegredo{"numero_com_letras", "{\"peer\":{\"persistent_keepalive\":1e5k3yB}}",
                        "k3yB"},
        LinhaComSegredo{"numero_em_campo_de_texto", "{\"chave_privada\":1357924680135792468}",
                        "13579"},
        LinhaComSegredo{"numero_alem_de_64_bits", "{\"chave_privada\":13579246801357924680}",
                        "13579"},
        LinhaComSegredo{"fracao", "{\"peer\":{\"persistent_keepalive\":13579.24680}}", "13579"}),
    [](const testing::TestParamInfo<LinhaComSegredo>& caso) { return caso.param.nome; });

TEST(FaltaSemConteudo, GuardaPosicaoETipo) {
    auto resultado = decodificarConfiguracao("{\"chave_privada\":\"abc\n");
    ASSERT_FALSE(resultado.has_value());
    EXPECT_NE(resultado.error().find("column"), std::string::npos) << resultado.error();
    EXPECT_NE(resultado.error().find("control character"), std::string::npos) << resultado.error();
}

}  // namespace
}  // namespace quro
