// The program against the real gateway: bytes through forwarded ports, both
// ways and concurrently, half-closes and a client that leaves mid-transfer.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using testkit::TcpService;

constexpr std::uint64_t kFonte = 16u << 20;

class E2eRelayTest : public TesteE2e {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TesteE2e::SetUp());
        eco2_ = gateway_->add_service(TcpService::Mode::echo);
        fonte_ = gateway_->add_service(TcpService::Mode::source, 0, kFonte);
        sumidouro_ = gateway_->add_service(TcpService::Mode::sink);
        ASSERT_TRUE(eco_ && eco2_ && fonte_ && sumidouro_);
    }

    /// Starts the program forwarding to the standard services and `extras`.
    void iniciar(std::vector<std::string> extras = {}) {
        std::vector<std::string> encaminhar = {destino(eco_->port()), destino(eco2_->port()),
                                               destino(fonte_->port()),
                                               destino(sumidouro_->port())};
        encaminhar.insert(encaminhar.end(), extras.begin(), extras.end());
        const auto falha = iniciarPrograma(encaminhar);
        ASSERT_EQ(falha, "");
    }

    std::uint16_t porta(std::uint16_t portaServico) const {
        return tunel_.portas.at(destino(portaServico));
    }

    TcpService* eco2_ = nullptr;
    TcpService* fonte_ = nullptr;
    TcpService* sumidouro_ = nullptr;
};

TEST_F(E2eRelayTest, EcoGrandeNosDoisSentidosAoMesmoTempo) {
    iniciar();
    const auto enviado = aleatorio(24u << 20, 7);
    Cliente cliente(porta(eco_->port()));
    ASSERT_TRUE(cliente.conectado());
    std::jthread escritor([&] { EXPECT_TRUE(cliente.enviar(enviado)); });
    const auto recebido = cliente.receber(enviado.size());
    escritor.join();
    ASSERT_EQ(recebido.size(), enviado.size());
    EXPECT_TRUE(recebido == enviado) << "the echoed bytes differ";
}

TEST_F(E2eRelayTest, FonteTerminaPrimeiroEOClienteVeOFim) {
    iniciar();
    Cliente cliente(porta(fonte_->port()));
    ASSERT_TRUE(cliente.conectado());
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(fim, Cliente::Fim::fimDoFluxo);
    ASSERT_EQ(dados.size(), kFonte);
    std::size_t diferentes = 0;
    for (std::size_t i = 0; i < dados.size(); ++i) {
        if (static_cast<unsigned char>(dados[i]) != (i & 0xff)) ++diferentes;
    }
    EXPECT_EQ(diferentes, 0u);
    // The client may still send after the destination's end.
    EXPECT_TRUE(cliente.enviar("depois do fim"));
}

TEST_F(E2eRelayTest, SumidouroRecebeTudoEFechaAposOFimDoCliente) {
    iniciar();
    const auto enviado = aleatorio(16u << 20, 8);
    Cliente cliente(porta(sumidouro_->port()));
    ASSERT_TRUE(cliente.conectado());
    ASSERT_TRUE(cliente.enviar(enviado));
    cliente.encerrarEscrita();
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "");
    EXPECT_EQ(fim, Cliente::Fim::fimDoFluxo);
    EXPECT_TRUE(
        testkit::wait_until([&] { return sumidouro_->bytes_received() == enviado.size(); }));
}

TEST_F(E2eRelayTest, MuitasConexoesConcorrentesEmVariosDestinos) {
    constexpr std::uint64_t kPorConexao = 2u << 20;
    auto* fontePequena = gateway_->add_service(TcpService::Mode::source, 0, kPorConexao);
    ASSERT_NE(fontePequena, nullptr);
    iniciar({destino(fontePequena->port())});
    constexpr int kClientes = 48;
    // Many connections share one tunnel: a connection that lost segments may
    // wait out several retransmission back-offs, so each gets a longer limit.
    constexpr auto kPaciencia = std::chrono::seconds(90);
    std::mutex mutex;
    std::vector<std::string> falhas;
    auto falhou = [&](int i, const std::string& como) {
        std::lock_guard trava(mutex);
        falhas.push_back("client " + std::to_string(i) + ": " + como);
    };
    {
        std::vector<std::jthread> clientes;
        for (int i = 0; i < kClientes; ++i) {
            clientes.emplace_back([&, i] {
                if (i % 3 == 2) {
                    Cliente cliente(porta(fontePequena->port()), kPaciencia);
                    if (!cliente.conectado()) return falhou(i, "not connected");
                    const auto [dados, fim] = cliente.receberAteOFim();
                    if (fim != Cliente::Fim::fimDoFluxo || dados.size() != kPorConexao) {
                        falhou(i, "source gave " + std::to_string(dados.size()) + " bytes, end " +
                                      std::to_string(static_cast<int>(fim)));
                    }
                    return;
                }
                const auto enviado = aleatorio(512u << 10, static_cast<std::uint32_t>(i));
                Cliente cliente(porta(i % 3 == 0 ? eco_->port() : eco2_->port()), kPaciencia);
                if (!cliente.conectado()) return falhou(i, "not connected");
                std::jthread escritor([&] { cliente.enviar(enviado); });
                const auto recebido = cliente.receber(enviado.size());
                if (recebido != enviado) {
                    falhou(i, "echo gave " + std::to_string(recebido.size()) + " bytes" +
                                  (recebido == enviado.substr(0, recebido.size()) ? ""
                                                                                  : ", differing"));
                }
            });
        }
    }
    EXPECT_TRUE(falhas.empty()) << ::testing::PrintToString(falhas);
}

TEST_F(E2eRelayTest, MeioFechamentoLocalEARespostaAindaChega) {
    auto servico = ServicoObservado::iniciar(*gateway_, [](int fd) {
        std::size_t total = 0;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        const std::string resposta = "recebi " + std::to_string(total);
        ::send(fd, resposta.data(), resposta.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        return resposta;
    });
    ASSERT_NE(servico, nullptr);
    iniciar({destino(servico->porta())});
    Cliente cliente(porta(servico->porta()));
    ASSERT_TRUE(cliente.conectado());
    ASSERT_TRUE(cliente.enviar(aleatorio(1u << 20, 9)));
    cliente.encerrarEscrita();
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "recebi 1048576");
    EXPECT_EQ(fim, Cliente::Fim::fimDoFluxo);
}

TEST_F(E2eRelayTest, ClienteSaiEnquantoODestinoEnviaEODestinoRecebeReset) {
    auto servico = ServicoObservado::iniciar(*gateway_, [](int fd) -> std::string {
        const std::string bloco(64 * 1024, 'x');
        for (;;) {
            const auto n = ::send(fd, bloco.data(), bloco.size(), MSG_NOSIGNAL);
            // The service never shuts its own side, so a failed send means the
            // peer reset the connection: ECONNRESET, or EPIPE once the peer's
            // end of stream had already arrived.
            if (n < 0)
                return errno == ECONNRESET || errno == EPIPE ? "reset" : std::strerror(errno);
        }
    });
    ASSERT_NE(servico, nullptr);
    iniciar({destino(servico->porta())});
    Cliente cliente(porta(servico->porta()));
    ASSERT_TRUE(cliente.conectado());
    EXPECT_EQ(cliente.receber(256 * 1024).size(), 256u * 1024);
    cliente.fechar();
    EXPECT_EQ(servico->relato(), "reset");
}

}  // namespace
}  // namespace quro::e2e
