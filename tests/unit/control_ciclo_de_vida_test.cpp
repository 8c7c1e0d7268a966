#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/ciclo_de_vida.hpp"
#include "control/saida.hpp"
#include "control_dubles.hpp"

namespace quro {
namespace {

constexpr std::string_view kConfiguracao =
    R"({"chave_privada":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","endereco":"10.0.0.2/24",)"
    R"("peer":{"chave_publica":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=",)"
    R"("endpoint":"127.0.0.1:51820","allowed_ips":["10.0.0.0/24"]},)"
    R"("encaminhar":["10.0.0.1:80","10.0.0.1:22"]})";

/// Writes each line to standard error, where a death test can see it.
class EscritorErroPadrao final : public Escritor {
  public:
    bool escrever(std::string_view linha) override {
        return std::fwrite(linha.data(), 1, linha.size(), stderr) == linha.size() &&
               std::fflush(stderr) == 0;
    }
};

/// Records the order of the steps; the step named `falharEm` fails.
class TunelGravador final : public Tunel {
  public:
    std::expected<void, Falha> construirPilha(const ConfiguracaoVerificada& verificada) override {
        endereco = verificada.endereco;
        return passo("pilha");
    }
    std::expected<void, Falha> criarDispositivoPacotes(std::stop_source contexto) override {
        contexto_ = contexto;
        return passo("dispositivo");
    }
    std::expected<void, Falha> criarWireGuard() override { return passo("wireguard"); }
    std::expected<void, Falha> configurarWireGuard(
        const ConfiguracaoVerificada& verificada) override {
        chavePrivadaHex = std::string(verificada.chavePrivadaHex.ver());
        return passo("configurar");
    }
    std::expected<void, Falha> ativarWireGuard() override { return passo("ativar"); }
    std::expected<Portas, Falha> iniciarEncaminhadores(const std::vector<std::string>& encaminhar,
                                                       std::stop_token) override {
        destinos = encaminhar;
        if (auto p = passo("encaminhadores"); !p) return std::unexpected(p.error());
        return Portas{{"10.0.0.1:80", 40001}, {"10.0.0.1:22", 40002}};
    }
    std::expected<void, Falha> iniciarEstado(std::stop_token contexto) override {
        estado_ = contexto;
        return passo("estado");
    }
    void fecharWireGuard() override {
        contextoCanceladoAoFechar = contexto_.stop_requested();
        passos.push_back("fechar");
    }

    std::string falharEm;
    std::vector<std::string> passos;
    std::vector<std::string> destinos;
    std::string chavePrivadaHex;
    PrefixoIpv4 endereco;
    bool contextoCanceladoAoFechar = true;
    std::stop_source contexto_{std::nostopstate};
    std::stop_token estado_;

  private:
    std::expected<void, Falha> passo(std::string nome) {
        passos.push_back(nome);
        if (nome == falharEm) return std::unexpected(Falha{"passo " + nome, "recusado & <parado>"});
        return {};
    }
};

class CicloDeVida : public testing::Test {
  protected:
    void SetUp() override { saida().trocarEscritor(std::make_unique<EscritorGravador>(escrito_)); }

    int executar(std::vector<std::string_view> argumentos, FonteRoteiro& fonte) {
        return executarCicloDeVida(argumentos, fonte, tunel_);
    }

    std::shared_ptr<EscritorGravador::Estado> escrito_ =
        std::make_shared<EscritorGravador::Estado>();
    TunelGravador tunel_;
};

TEST_F(CicloDeVida, VersaoRespondeSemLerAEntrada) {
    FonteRoteiro fonte({std::string(kConfiguracao) + "\n"});
    EXPECT_EQ(executar({"--versao", "--outra"}, fonte), 0);
    EXPECT_EQ(escrito_->texto(), "quro-tunel 1.0.0\n");
    EXPECT_EQ(fonte.leituras, 0);
    EXPECT_TRUE(tunel_.passos.empty());
}

TEST_F(CicloDeVida, PartidaCompletaNaOrdemEDesligamento) {
    FonteRoteiro fonte({std::string(kConfiguracao) + "\nsair\n"});
    EXPECT_EQ(executar({"--nada", "--versao"}, fonte), 0);
    EXPECT_EQ(tunel_.passos,
              (std::vector<std::string>{"pilha", "dispositivo", "wireguard", "configurar", "ativar",
                                        "encaminhadores", "estado", "fechar"}));
    EXPECT_EQ(escrito_->texto(),
              "{\"evento\":\"pronto\",\"portas\":{\"10.0.0.1:22\":40002,\"10.0.0.1:80\":40001},"
              "\"versao\":\"1.0.0\"}\n");
    EXPECT_EQ(tunel_.destinos, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.1:22"}));
    EXPECT_EQ(tunel_.chavePrivadaHex,
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(tunel_.endereco, (PrefixoIpv4{{10, 0, 0, 2}, 24}));
    // One run context: cancelled after the close, seen by every holder.
    EXPECT_FALSE(tunel_.contextoCanceladoAoFechar);
    EXPECT_TRUE(tunel_.contexto_.stop_requested());
    EXPECT_TRUE(tunel_.estado_.stop_requested());
}

struct CasoComandos {
    std::string nome;
    std::vector<std::string> pedacos;  // after the configuration line
    int leiturasEsperadas;             // the configuration's read included
};

class Comandos : public CicloDeVida, public testing::WithParamInterface<CasoComandos> {};

TEST_P(Comandos, ParaNoSairOuNoFimDaEntrada) {
    std::vector<std::string> pedacos{std::string(kConfiguracao) + "\n"};
    pedacos.insert(pedacos.end(), GetParam().pedacos.begin(), GetParam().pedacos.end());
    FonteRoteiro fonte(pedacos);
    EXPECT_EQ(executar({}, fonte), 0);
    EXPECT_EQ(fonte.leituras, GetParam().leiturasEsperadas);
    EXPECT_EQ(tunel_.passos.back(), "fechar");
    EXPECT_TRUE(escrito_->texto().starts_with("{\"evento\":\"pronto\""));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Comandos,
    testing::Values(CasoComandos{"sair", {"sair\n", "nunca lido\n"}, 2},
                    CasoComandos{"sair_entre_espacos", {"  sair \r\n", "nunca lido\n"}, 2},
                    CasoComandos{
                        "outras_linhas_antes",
                        {"SAIR\n", "sair agora\n", "\n", "xsair\n", "\tsair\n", "nunca lido\n"},
                        6},
                    CasoComandos{"fim_da_entrada", {"SAIR\n"}, 3},
                    CasoComandos{"sair_sem_quebra_e_fim", {"sair"}, 3},
                    CasoComandos{"fim_logo_apos_a_configuracao", {}, 2}),
    [](const testing::TestParamInfo<CasoComandos>& caso) { return caso.param.nome; });

TEST_F(CicloDeVida, ConfiguracaoSemQuebraDeLinhaAntesDoFim) {
    FonteRoteiro fonte({std::string(kConfiguracao)});
    EXPECT_EQ(executar({}, fonte), 0);
    EXPECT_EQ(tunel_.passos.size(), 8u);
    EXPECT_TRUE(escrito_->texto().starts_with("{\"evento\":\"pronto\""));
}

struct CasoFalha {
    std::string nome;
    std::string falharEm;
    std::string entrada;
    std::string linhaEsperada;  // a regular expression for standard error
};

class FalhaNaPartida : public testing::TestWithParam<CasoFalha> {};

TEST_P(FalhaNaPartida, RelataEEncerraComStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            saida().trocarEscritor(std::make_unique<EscritorErroPadrao>());
            TunelGravador tunel;
            tunel.falharEm = GetParam().falharEm;
            FonteRoteiro fonte({GetParam().entrada});
            executarCicloDeVida({}, fonte, tunel);
            std::_Exit(7);
        },
        testing::ExitedWithCode(1), GetParam().linhaEsperada);
}

const std::string kEntrada = std::string(kConfiguracao) + "\nsair\n";

std::string erroDoPasso(std::string_view nome) {
    return "^\\{\"evento\":\"erro\",\"mensagem\":\"passo " + std::string(nome) +
           ": recusado \\\\u0026 \\\\u003cparado\\\\u003e\"\\}\n$";
}

INSTANTIATE_TEST_SUITE_P(
    Passos, FalhaNaPartida,
    testing::Values(
        CasoFalha{"sem_configuracao", "", "",
                  "^\\{\"evento\":\"erro\",\"mensagem\":\"configuração não recebida: EOF\"\\}\n$"},
        CasoFalha{"configuracao_invalida", "", "{\n",
                  "^\\{\"evento\":\"erro\",\"mensagem\":\"configuração inválida: .+\"\\}\n$"},
        CasoFalha{"pilha", "pilha", kEntrada, erroDoPasso("pilha")},
        CasoFalha{"dispositivo", "dispositivo", kEntrada, erroDoPasso("dispositivo")},
        CasoFalha{"wireguard", "wireguard", kEntrada, erroDoPasso("wireguard")},
        CasoFalha{"configurar", "configurar", kEntrada, erroDoPasso("configurar")},
        CasoFalha{"ativar", "ativar", kEntrada, erroDoPasso("ativar")},
        CasoFalha{"encaminhadores", "encaminhadores", kEntrada, erroDoPasso("encaminhadores")},
        // The status task starts after `pronto`: both lines are seen.
        CasoFalha{"estado", "estado", kEntrada,
                  "^\\{\"evento\":\"pronto\".*\n\\{\"evento\":\"erro\",\"mensagem\":\"passo "
                  "estado: .*\"\\}\n$"}),
    [](const testing::TestParamInfo<CasoFalha>& caso) { return caso.param.nome; });

}  // namespace
}  // namespace quro
