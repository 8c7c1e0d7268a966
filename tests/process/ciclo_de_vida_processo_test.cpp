#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "event_lines.hpp"
#include "program_process.hpp"

namespace {

using quro::test::next_event;
using quro::test::program_command;
using quro::test::start_program;
using testkit::ChildProcess;
using namespace std::chrono_literals;

// Generous bounds for a loaded machine; none of them measures speed.
constexpr auto kEspera = 60s;

constexpr std::string_view kPrivada = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPublica = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

std::string configuracao(std::string_view privada = kPrivada, std::string_view publica = kPublica,
                         std::string_view endereco = "10.0.0.2/32",
                         std::string_view allowed_ips = R"(["10.0.0.0/24"])") {
    std::string texto = R"({"chave_privada":")" + std::string(privada) + R"(","endereco":")" +
                        std::string(endereco) + R"(","peer":{"chave_publica":")" +
                        std::string(publica) + R"(","endpoint":"127.0.0.1:51820")";
    if (!allowed_ips.empty()) texto += R"(,"allowed_ips":)" + std::string(allowed_ips);
    return texto + "}}";
}

const std::string kPronto = R"({"evento":"pronto","portas":{},"versao":"1.0.0"})";

std::string linhaErro(std::string_view mensagemJson) {
    return R"({"evento":"erro","mensagem":")" + std::string(mensagemJson) + R"("})";
}

/// The process ends with `status`, its output ends with no further event
/// but the periodic `estado` ones a running tunnel may have reported, and
/// nothing went to standard error.
void esperarFim(ChildProcess& p, int status) {
    EXPECT_EQ(p.wait(kEspera), status);
    while (auto evento = next_event(p, kEspera)) {
        EXPECT_EQ(evento->json.value("evento", ""), "estado") << "after the end: " << evento->raw;
    }
    EXPECT_TRUE(p.stdout_ended());
    EXPECT_EQ(p.stderr_text(), "");
}

TEST(Versao, PrimeiroArgumentoRespondeESaiSemLerAEntrada) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--versao"},
                                          std::vector<std::string>{"--versao", "mais", "coisas"}}) {
        auto p = start_program(program_command(), args);  // standard input left open and empty
        EXPECT_EQ(p->read_line(kEspera), "quro-tunel 1.0.0");
        EXPECT_EQ(p->read_line(kEspera), std::nullopt);
        EXPECT_TRUE(p->stdout_ended());
        EXPECT_EQ(p->wait(kEspera), 0);
        EXPECT_EQ(p->stderr_text(), "");
    }
}

class SemConfiguracao : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SemConfiguracao, EntradaFechadaDeImediatoEErroEOF) {
    auto p = start_program(program_command(), GetParam());
    p->close_stdin();
    auto evento = next_event(*p, kEspera);
    ASSERT_TRUE(evento.has_value());
    EXPECT_EQ(evento->raw, linhaErro("configuração não recebida: EOF"));
    esperarFim(*p, 1);
}

INSTANTIATE_TEST_SUITE_P(Argumentos, SemConfiguracao,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"x", "--versao"},
                                         std::vector<std::string>{"--VERSAO"},
                                         std::vector<std::string>{"--versao=1"}));

TEST(Partida, ConfiguracaoESairNaMesmaEscrita) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(configuracao() + "\nsair\n"));
    auto pronto = next_event(*p, kEspera);
    ASSERT_TRUE(pronto.has_value());
    EXPECT_EQ(pronto->raw, kPronto);
    esperarFim(*p, 0);
}

TEST(Partida, ConfiguracaoSemQuebraDeLinhaEFimDaEntrada) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(configuracao()));
    p->close_stdin();
    auto pronto = next_event(*p, kEspera);
    ASSERT_TRUE(pronto.has_value());
    EXPECT_EQ(pronto->raw, kPronto);
    esperarFim(*p, 0);
}

TEST(Partida, NenhumArquivoDeConfiguracaoDaBibliotecaCriptograficaELido) {
    // A file that would leave libcrypto without any algorithm it may use.
    const auto arquivo = std::filesystem::temp_directory_path() /
                         ("quro-openssl-" + std::to_string(::getpid()) + ".cnf");
    std::ofstream(arquivo) << "openssl_conf = inicio\n"
                              "[inicio]\n"
                              "alg_section = algoritmos\n"
                              "[algoritmos]\n"
                              "default_properties = \"fips=yes\"\n";
    auto p = start_program(program_command(), {}, {"OPENSSL_CONF=" + arquivo.string()});
    ASSERT_TRUE(p->write(configuracao() + "\nsair\n"));
    auto pronto = next_event(*p, kEspera);
    std::filesystem::remove(arquivo);
    ASSERT_TRUE(pronto.has_value());
    EXPECT_EQ(pronto->raw, kPronto);
    esperarFim(*p, 0);
}

TEST(Comandos, SoSairAparadoParaOProcesso) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(configuracao() + "\n"));
    auto pronto = next_event(*p, kEspera);
    ASSERT_TRUE(pronto.has_value());
    EXPECT_EQ(pronto->raw, kPronto);

    for (std::string_view ignorada :
         {"SAIR\n", "sair agora\n", "Sair\n", "\n", "s a i r\n", "sair\xE2\x80\x8B\n"}) {
        ASSERT_TRUE(p->write(ignorada));
        EXPECT_TRUE(p->wait_until_waiting_for_input(kEspera)) << "stopped on: " << ignorada;
    }
    ASSERT_TRUE(p->write("  sair \r\n"));
    esperarFim(*p, 0);
}

TEST(Comandos, FimDaEntradaDepoisDeProntoParaComStatus0) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(configuracao() + "\nqualquer coisa\n"));
    ASSERT_TRUE(next_event(*p, kEspera).has_value());
    ASSERT_TRUE(p->wait_until_waiting_for_input(kEspera));
    ASSERT_TRUE(p->write("meia linha sem fim"));
    p->close_stdin();
    esperarFim(*p, 0);
}

TEST(Saida, SaidaFechadaNaoDerrubaOProcesso) {
    // Every event write fails; the events are dropped and the run goes on to
    // a normal stop on "sair".
    auto p = start_program(program_command());
    p->close_stdout();
    ASSERT_TRUE(p->write(configuracao() + "\n"));
    ASSERT_TRUE(p->wait_until_waiting_for_input(kEspera));
    ASSERT_TRUE(p->write("sair\n"));
    EXPECT_EQ(p->wait(kEspera), 0);
    EXPECT_EQ(p->stderr_text(), "");
}

// A standard stream the parent left closed: the program has no descriptor
// for it (on Windows, no handle). It must run as with any other stream it
// cannot use, never be ended by the C runtime's checks of a stream.
struct CasoFluxoFechado {
    std::string nome;
    int fluxo;                   // 0, 1 or 2
    std::string entrada;         // written to standard input when that is open
    std::string inicioDoEvento;  // the first event's start; empty when the output is closed
    int status;

    friend void PrintTo(const CasoFluxoFechado& caso, std::ostream* os) { *os << caso.nome; }
};

/// The program under test with standard stream `fluxo` closed. A Windows
/// program under Wine gets a handle even for a closed descriptor, so there
/// QURO_LANCADOR_SEM_FLUXO names a Windows helper that starts it with no
/// handle for the stream, run through the same loader; elsewhere a shell
/// closes the descriptor.
std::vector<std::string> semFluxo(int fluxo) {
    std::vector<std::string> programa = program_command();
    const char* lancador = std::getenv("QURO_LANCADOR_SEM_FLUXO");
    if (lancador != nullptr && *lancador != '\0') {
        const std::string alvo = programa.back();
        programa.back() = lancador;
        programa.push_back(std::to_string(fluxo));
        programa.push_back(alvo);
        return programa;
    }
    std::vector<std::string> comando{"/bin/sh", "-c",
                                     "exec \"$@\" " + std::to_string(fluxo) + ">&-", "sh"};
    for (std::string& palavra : programa) comando.push_back(palavra);
    return comando;
}

class FluxoPadraoFechado : public testing::TestWithParam<CasoFluxoFechado> {};

TEST_P(FluxoPadraoFechado, ProcessoSegueComoComQualquerFluxoInutil) {
    auto p = start_program(semFluxo(GetParam().fluxo));
    if (!GetParam().entrada.empty()) {
        ASSERT_TRUE(p->write(GetParam().entrada));
    }
    if (!GetParam().inicioDoEvento.empty()) {
        auto evento = next_event(*p, kEspera);
        ASSERT_TRUE(evento.has_value());
        EXPECT_TRUE(evento->raw.starts_with(GetParam().inicioDoEvento)) << evento->raw;
    }
    esperarFim(*p, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Fluxos, FluxoPadraoFechado,
    testing::Values(CasoFluxoFechado{"entrada", 0, "",
                                     R"({"evento":"erro","mensagem":"configuração não recebida: )",
                                     1},
                    CasoFluxoFechado{"saida", 1, configuracao() + "\nsair\n", "", 0},
                    CasoFluxoFechado{"erro", 2, configuracao() + "\nsair\n", kPronto, 0}),
    [](const testing::TestParamInfo<CasoFluxoFechado>& caso) { return caso.param.nome; });

struct CasoFalha {
    std::string nome;
    std::string linha;
    std::string esperado;  // the whole erro line
};

class PrimeiraFalha : public testing::TestWithParam<CasoFalha> {};

TEST_P(PrimeiraFalha, UmaLinhaDeErroEStatus1) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(GetParam().linha + "\nsair\n"));
    auto evento = next_event(*p, kEspera);
    ASSERT_TRUE(evento.has_value());
    EXPECT_EQ(evento->raw, GetParam().esperado);
    esperarFim(*p, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, PrimeiraFalha,
    testing::Values(
        CasoFalha{"objeto_vazio", "{}", linhaErro("chave privada: chave WireGuard inválida")},
        CasoFalha{"privada_antes_de_tudo", configuracao("x", "y", "z", "[]"),
                  linhaErro("chave privada: chave WireGuard inválida")},
        CasoFalha{"publica_antes_do_endereco", configuracao(kPrivada, "y", "z", "[]"),
                  linhaErro("chave pública do gateway: chave WireGuard inválida")},
        CasoFalha{"endereco_antes_de_allowed_ips",
                  configuracao(kPrivada, kPublica, "10.0.0.2", "[]"),
                  linhaErro(R"(endereço do túnel: \"10.0.0.2\")")},
        CasoFalha{"endereco_com_html",
                  configuracao(kPrivada, kPublica, R"(a&b<c>\u00a0)", R"(["10.0.0.0/24"])"),
                  linhaErro(R"(endereço do túnel: \"a\u0026b\u003cc\u003e\\u00a0\")")},
        CasoFalha{"allowed_ips_vazia", configuracao(kPrivada, kPublica, "10.0.0.2/24", "[]"),
                  linhaErro("allowed_ips: lista vazia")},
        CasoFalha{"allowed_ips_ausente", configuracao(kPrivada, kPublica, "10.0.0.2/24", ""),
                  linhaErro("allowed_ips: lista vazia")}),
    [](const testing::TestParamInfo<CasoFalha>& caso) { return caso.param.nome; });

class ConfiguracaoInvalida : public testing::TestWithParam<std::string> {};

TEST_P(ConfiguracaoInvalida, ErroDoLeitorJson) {
    auto p = start_program(program_command());
    ASSERT_TRUE(p->write(GetParam()));
    p->close_stdin();
    auto evento = next_event(*p, kEspera);
    ASSERT_TRUE(evento.has_value());
    EXPECT_EQ(evento->json.value("evento", ""), "erro");
    EXPECT_TRUE(evento->json.value("mensagem", "").starts_with("configuração inválida: "))
        << evento->raw;
    EXPECT_EQ(evento->json.size(), 2u);
    esperarFim(*p, 1);
}

INSTANTIATE_TEST_SUITE_P(Linhas, ConfiguracaoInvalida,
                         testing::Values("\n", "[]\n", "{} {}\n", "{\"peer\":\"x\"}\n",
                                         "{\"peer\":{\"persistent_keepalive\":25.0}}\n",
                                         "{\"chave_privada\":\"k\"\n{}\n"));

// Refusals that must neither show configuration content nor let it through:
// the key cut off by the line end, and an allowed_ips entry whose NUL used to
// end the prefix check early and smuggle a preshared key and a route into the
// engine's configuration (the tunnel came up).
struct CasoRecusa {
    std::string nome;
    std::string linha;
    std::string inicioMensagem;
    std::string proibido;  // must not appear in the message

    friend void PrintTo(const CasoRecusa& caso, std::ostream* os) { *os << caso.nome; }
};

class Recusa : public testing::TestWithParam<CasoRecusa> {};

TEST_P(Recusa, ErroSemConteudoDaConfiguracao) {
    auto p = start_program({QURO_TUNEL_PATH});
    ASSERT_TRUE(p->write(GetParam().linha + "\nsair\n"));
    auto evento = next_event(*p, kEspera);
    ASSERT_TRUE(evento.has_value());
    EXPECT_EQ(evento->json.value("evento", ""), "erro") << evento->raw;
    const std::string mensagem = evento->json.value("mensagem", "");
    EXPECT_TRUE(mensagem.starts_with(GetParam().inicioMensagem)) << evento->raw;
    EXPECT_EQ(mensagem.find(GetParam().proibido), std::string::npos) << evento->raw;
    esperarFim(*p, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Recusa,
    testing::Values(CasoRecusa{"chave_cortada_pelo_fim_da_linha",
                               R"({"chave_privada":")" + std::string(kPrivada),
                               "configuração inválida: ", std::string(kPrivada.substr(0, 12))},
                    CasoRecusa{
                        "nul_em_allowed_ips",
                        configuracao(kPrivada, kPublica, "10.0.0.2/32",
                                     R"(["::1\u0000/1\npreshared_key=)" + std::string(64, '1') +
                                         R"(\nallowed_ip=0.0.0.0/0"])"),
                        "allowed_ips: ", std::string(kPrivada.substr(0, 12))}),
    [](const testing::TestParamInfo<CasoRecusa>& caso) { return caso.param.nome; });

}  // namespace
