// A parent that reads `pronto` and then never reads again, with the output
// pipe at 4,096 bytes (a Windows anonymous pipe made with the default size):
// an outage fills the pipe with the engine's error lines, and once the path
// is back the tunnel must answer at once; `sair` must still stop the program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using Relogio = std::chrono::steady_clock;

constexpr int kTuboDoPai = 4096;

class E2ePaiSemLeitura : public TesteE2e {
  protected:
    /// Starts the program with a small output pipe and reads only up to
    /// `pronto`: empty, or the reason it failed.
    std::string iniciarSemLer() {
        try {
            tunel_.programa = test::start_program(test::program_command());
        } catch (const std::exception& falha) {
            return falha.what();
        }
        if (!tunel_.programa->set_stdout_pipe_size(kTuboDoPai)) return "pipe size refused";
        if (!tunel_.programa->write(Tunel::linhaConfiguracao(*gateway_, {destino()})))
            return "cannot write";
        auto pronto = test::next_event_of_kind(*tunel_.programa, "pronto", kEspera);
        if (!pronto) return "no pronto event";
        for (auto& [destinoTexto, porta] : pronto->json["portas"].items()) {
            tunel_.portas[destinoTexto] = porta.get<std::uint16_t>();
        }
        return {};
    }

    /// The gateway cut off at the routing table: every datagram the program
    /// sends to it fails at once, as on a laptop that lost its network.
    void cortarCaminho(bool cortar) {
        const auto feito = testkit::run_command(
            {"ip", "route", cortar ? "add" : "del", "unreachable", gateway_->link_ip() + "/32"});
        ASSERT_TRUE(feito.ok()) << feito.output;
    }

    std::uint16_t porta() const { return tunel_.portas.at(destino()); }
};

TEST_F(E2ePaiSemLeitura, UmaQuedaComASaidaCheiaNaoParaOTunel) {
    ASSERT_EQ(iniciarSemLer(), "");
    Cliente antiga(porta());
    ASSERT_TRUE(antiga.conectado());
    ASSERT_TRUE(antiga.enviar("antes"));
    ASSERT_EQ(antiga.receber(5), "antes");

    ASSERT_NO_FATAL_FAILURE(cortarCaminho(true));
    // Every send during the outage fails and is logged: the connection's
    // retransmissions and the dials' connection requests, for eight seconds,
    // more lines than the pipe and the program's queue hold together.
    ASSERT_TRUE(antiga.enviar("durante"));
    std::vector<std::unique_ptr<Cliente>> discagens;
    const auto fimDaQueda = Relogio::now() + 8s;
    while (Relogio::now() < fimDaQueda) {
        discagens.push_back(std::make_unique<Cliente>(porta()));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_GE(tunel_.programa->stdout_unread(), static_cast<std::size_t>(kTuboDoPai - 256))
        << "the outage should have filled the parent's pipe";
    discagens.clear();
    ASSERT_NO_FATAL_FAILURE(cortarCaminho(false));

    const auto volta = Relogio::now();
    EXPECT_EQ(antiga.receber(7), "durante");
    Cliente nova(porta(), 20s);
    ASSERT_TRUE(nova.conectado());
    ASSERT_TRUE(nova.enviar("depois"));
    EXPECT_EQ(nova.receber(6), "depois");
    std::printf("echoes answered %.2f s after the path returned\n",
                std::chrono::duration<double>(Relogio::now() - volta).count());

    // Reading again, the parent finds the lines that did fit, then a notice
    // of those dropped, in the engine's error-line form.
    const std::regex aviso(
        "ERROR: \\[túnel\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Dropped [1-9]\\d* log "
        "lines while standard output was full");
    bool avisado = false;
    int lidas = 0;
    while (!avisado) {
        auto linha = tunel_.programa->read_line(2s);
        if (!linha) break;
        ++lidas;
        avisado = std::regex_match(*linha, aviso);
    }
    EXPECT_TRUE(avisado) << "no notice of the dropped lines among " << lidas;
    std::printf("the notice came after %d lines\n", lidas);

    const auto sair = Relogio::now();
    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(10s), 0) << "the full pipe kept the program from stopping";
    std::printf("stopped %.2f s after sair\n",
                std::chrono::duration<double>(Relogio::now() - sair).count());
}

TEST_F(E2ePaiSemLeitura, OFimDaEntradaParaOProgramaComASaidaCheia) {
    ASSERT_EQ(iniciarSemLer(), "");
    ASSERT_NO_FATAL_FAILURE(cortarCaminho(true));
    std::vector<std::unique_ptr<Cliente>> discagens;
    const auto limite = Relogio::now() + 20s;
    while (tunel_.programa->stdout_unread() < kTuboDoPai - 256 && Relogio::now() < limite) {
        discagens.push_back(std::make_unique<Cliente>(porta()));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(tunel_.programa->stdout_unread(), static_cast<std::size_t>(kTuboDoPai - 256));
    const auto fim = Relogio::now();
    tunel_.programa->close_stdin();
    EXPECT_EQ(tunel_.programa->wait(10s), 0);
    std::printf("stopped %.2f s after the end of its input\n",
                std::chrono::duration<double>(Relogio::now() - fim).count());
    ASSERT_NO_FATAL_FAILURE(cortarCaminho(false));
}

}  // namespace
}  // namespace quro::e2e
