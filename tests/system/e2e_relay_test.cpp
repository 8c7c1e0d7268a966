// The program against the real gateway: bytes through forwarded ports, both
// ways and concurrently, half-closes and a client that leaves mid-transfer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using testkit::Gateway;
using testkit::TcpService;

constexpr std::uint64_t kFonte = 16u << 20;

class E2eRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string porque;
        gateway_ = Gateway::start(&porque);
        ASSERT_NE(gateway_, nullptr) << porque;
        eco_ = gateway_->add_service(TcpService::Mode::echo);
        eco2_ = gateway_->add_service(TcpService::Mode::echo);
        fonte_ = gateway_->add_service(TcpService::Mode::source, 0, kFonte);
        sumidouro_ = gateway_->add_service(TcpService::Mode::sink);
        ASSERT_TRUE(eco_ && eco2_ && fonte_ && sumidouro_);
    }

    std::string destino(std::uint16_t porta) const {
        return gateway_->tunnel_ip() + ":" + std::to_string(porta);
    }

    /// Starts the program forwarding to the standard services and `extras`.
    void iniciar(std::vector<std::string> extras = {}) {
        std::vector<std::string> encaminhar = {destino(eco_->port()), destino(eco2_->port()),
                                               destino(fonte_->port()),
                                               destino(sumidouro_->port())};
        encaminhar.insert(encaminhar.end(), extras.begin(), extras.end());
        const auto falha = tunel_.iniciar(*gateway_, encaminhar);
        ASSERT_EQ(falha, "");
    }

    std::uint16_t porta(std::uint16_t portaServico) const {
        return tunel_.portas.at(destino(portaServico));
    }

    std::unique_ptr<Gateway> gateway_;
    TcpService* eco_ = nullptr;
    TcpService* eco2_ = nullptr;
    TcpService* fonte_ = nullptr;
    TcpService* sumidouro_ = nullptr;
    Tunel tunel_;
};

TEST_F(E2eRelayTest, DISABLED_EcoGrandeNosDoisSentidosAoMesmoTempo) {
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

TEST_F(E2eRelayTest, DISABLED_FonteTerminaPrimeiroEOClienteVeOFim) {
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

TEST_F(E2eRelayTest, DISABLED_SumidouroRecebeTudoEFechaAposOFimDoCliente) {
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

TEST_F(E2eRelayTest, DISABLED_MuitasConexoesConcorrentesEmVariosDestinos) {
    iniciar();
    constexpr int kClientes = 48;
    std::atomic<int> intactos{0};
    {
        std::vector<std::jthread> clientes;
        for (int i = 0; i < kClientes; ++i) {
            clientes.emplace_back([&, i] {
                if (i % 3 == 2) {
                    Cliente cliente(porta(fonte_->port()));
                    const auto [dados, fim] = cliente.receberAteOFim();
                    if (fim == Cliente::Fim::fimDoFluxo && dados.size() == kFonte) ++intactos;
                    return;
                }
                const auto enviado = aleatorio(512u << 10, static_cast<std::uint32_t>(i));
                Cliente cliente(porta(i % 3 == 0 ? eco_->port() : eco2_->port()));
                std::jthread escritor([&] { cliente.enviar(enviado); });
                if (cliente.receber(enviado.size()) == enviado) ++intactos;
            });
        }
    }
    EXPECT_EQ(intactos.load(), kClientes);
}

TEST_F(E2eRelayTest, DISABLED_MeioFechamentoLocalEARespostaAindaChega) {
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

TEST_F(E2eRelayTest, DISABLED_ClienteSaiEnquantoODestinoEnviaEODestinoRecebeReset) {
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
