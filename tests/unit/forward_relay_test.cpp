/*
 * Drives one relay from both ends, with a real loopback socket as the client and a scripted
 * connection as the destination, and checks what each end sees. Data and stream ends injected on
 * one side must come out on the other, and the tunnel's flags then show whether the relay
 * half-closed it, closed it, or closed it with data unread. Relay work runs on other threads, so
 * the tests wait for a state with bounded waits before reading flags that depend on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "forward/encaminhadores.hpp"
#include "forward_pilha_falsa.hpp"

namespace quro {
namespace {

using teste::ClienteLocal;
using teste::ConexaoFalsa;
using teste::PilhaFalsa;

/// One forwarder to 10.0.0.1:80 over the stand-in stack, and one local client
/// already relayed to its tunnel connection.
class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto iniciados = Encaminhadores::iniciar(pilha_, {"10.0.0.1:80"}, contexto_.get_token());
        ASSERT_TRUE(iniciados.has_value());
        encaminhadores_ = std::move(*iniciados);
        cliente_ = std::make_unique<ClienteLocal>(encaminhadores_->portas().at("10.0.0.1:80"));
        ASSERT_TRUE(cliente_->conectado());
        tunel_ = pilha_.esperarConexao();
        ASSERT_NE(tunel_, nullptr);
    }

    // Repeatable pseudo-random bytes: unsigned arithmetic wraps, and bits 16 to 23 of each state
    // become a byte. With seed 1 the first state is 1103527590, which gives 0xC6. Different seeds
    // keep the two directions distinguishable.
    static std::string padrao(std::size_t tamanho, unsigned semente) {
        std::string dados(tamanho, '\0');
        unsigned x = semente;
        for (auto& c : dados) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return dados;
    }

    // The stack is declared before the forwarders that use it, so it is destroyed after them.
    PilhaFalsa pilha_;
    std::stop_source contexto_;
    std::unique_ptr<Encaminhadores> encaminhadores_;
    std::unique_ptr<ClienteLocal> cliente_;
    std::shared_ptr<ConexaoFalsa> tunel_;
};

TEST_F(RelayTest, CopiaOsDoisSentidosAoMesmoTempo) {
    const auto paraDestino = padrao(3 << 20, 1);
    const auto paraCliente = padrao(3 << 20, 2);
    // Sending may run the relay's read handler on the calling thread, so it gets a thread of its
    // own and both directions can move together.
    std::jthread destino([&] { tunel_->enviar(paraCliente); });
    std::jthread escritor([&] { EXPECT_TRUE(cliente_->enviar(paraDestino)); });
    EXPECT_TRUE(cliente_->receber(paraCliente.size()) == paraCliente);
    escritor.join();
    // esperarRecebido returns everything received so far, so the equality also catches surplus
    // bytes that have already arrived.
    EXPECT_TRUE(tunel_->esperarRecebido(paraDestino.size()) == paraDestino);
}

// A relay holds copy buffers only while bytes move: once an exchange is over
// and both sides wait, it holds none, so idle connections cost no buffers.
TEST_F(RelayTest, RelayOciosoNaoGuardaBuffers) {
    ASSERT_TRUE(cliente_->enviar("pedido"));
    EXPECT_EQ(tunel_->esperarRecebido(6), "pedido");
    tunel_->enviar("resposta");
    EXPECT_EQ(cliente_->receber(8), "resposta");
    // The client can have its bytes before the relay lets go of its buffer, hence the polling, for
    // at most 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && encaminhadores_->buffersEmUso() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(encaminhadores_->buffersEmUso(), 0u);
}

TEST_F(RelayTest, ClienteEncerraEscritaEARespostaAindaChega) {
    ASSERT_TRUE(cliente_->enviar("pedido"));
    cliente_->encerrarEscrita();
    EXPECT_TRUE(tunel_->esperarFimEscrita());
    // The connection refuses writes after its half-close, so the text received is final by now.
    EXPECT_EQ(tunel_->esperarRecebido(6), "pedido");
    EXPECT_FALSE(tunel_->fechada());

    tunel_->enviar("resposta");
    tunel_->terminar();
    const auto [dados, fim] = cliente_->receberAteOFim();
    EXPECT_EQ(dados, "resposta");
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);
    EXPECT_TRUE(tunel_->esperarFechada());
    EXPECT_FALSE(tunel_->fechouComDadosNaoLidos());
}

TEST_F(RelayTest, DestinoTerminaPrimeiroEOClienteVeOFim) {
    tunel_->enviar("adeus");
    tunel_->terminar();
    const auto [dados, fim] = cliente_->receberAteOFim();
    EXPECT_EQ(dados, "adeus");
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);

    // The other direction stays open until the client ends it.
    EXPECT_FALSE(tunel_->fimEscrita());
    ASSERT_TRUE(cliente_->enviar("ultimo"));
    EXPECT_EQ(tunel_->esperarRecebido(6), "ultimo");
    cliente_->encerrarEscrita();
    EXPECT_TRUE(tunel_->esperarFimEscrita());
    EXPECT_TRUE(tunel_->esperarFechada());
    EXPECT_FALSE(tunel_->fechouComDadosNaoLidos());
}

struct CasoFalhaDoTunel {
    const char* nome;
    tcpip::Errc erro;   // a reset, or the retransmissions run out
    std::string antes;  // delivered to the client first, which then sits idle
};

class FalhaDoTunel : public RelayTest, public ::testing::WithParamInterface<CasoFalhaDoTunel> {};

TEST_P(FalhaDoTunel, FechaOsDoisLados) {
    // An empty text means the failure strikes before any data has been exchanged.
    const std::string& antes = GetParam().antes;
    if (!antes.empty()) {
        tunel_->enviar(antes);
        EXPECT_EQ(cliente_->receber(antes.size()), antes);
    }
    tunel_->falhar(GetParam().erro);
    const auto [dados, fim] = cliente_->receberAteOFim();
    EXPECT_EQ(dados, "");
    // An orderly end and an error are both accepted; only a client left waiting until the read
    // times out fails the test.
    EXPECT_NE(fim, ClienteLocal::Fim::semFim);
    EXPECT_TRUE(tunel_->esperarFechada());
}

// With the client idle after an exchange nothing but the failure wakes the relay.
INSTANTIATE_TEST_SUITE_P(
    Casos, FalhaDoTunel,
    ::testing::Values(CasoFalhaDoTunel{"reset_com_o_cliente_ocioso", tcpip::Errc::connection_reset,
                                       "parcial"},
                      CasoFalhaDoTunel{"reset_logo_no_inicio", tcpip::Errc::connection_reset, ""},
                      CasoFalhaDoTunel{"retransmissoes_esgotadas_com_o_cliente_ocioso",
                                       tcpip::Errc::connection_aborted, "parcial"},
                      CasoFalhaDoTunel{"retransmissoes_esgotadas_logo_no_inicio",
                                       tcpip::Errc::connection_aborted, ""}),
    [](const ::testing::TestParamInfo<CasoFalhaDoTunel>& caso) { return caso.param.nome; });

TEST_F(RelayTest, ClienteSaiEnquantoODestinoEnviaDeixaDadosNaoLidos) {
    // With an endless source there is unread data at whatever moment the relay closes, so the
    // later check does not depend on timing.
    tunel_->enviarSemFim();
    EXPECT_EQ(cliente_->receber(100000).size(), 100000u);
    cliente_->fechar();
    ASSERT_TRUE(tunel_->esperarFechada());
    EXPECT_TRUE(tunel_->fechouComDadosNaoLidos());
    EXPECT_TRUE(tunel_->fimEscrita());
}

TEST_F(RelayTest, ClienteSaiDepoisDeLerTudoFechaNormalmente) {
    ASSERT_TRUE(cliente_->enviar("pergunta"));
    EXPECT_EQ(tunel_->esperarRecebido(8), "pergunta");
    tunel_->enviar("resposta");
    EXPECT_EQ(cliente_->receber(8), "resposta");
    // Everything sent to the client was read, so this close reaches the relay as an ordinary end
    // of stream and not as a failure.
    cliente_->fechar();
    EXPECT_TRUE(tunel_->esperarFimEscrita());
    // The destination answers the end of the stream with its own.
    tunel_->terminar();
    EXPECT_TRUE(tunel_->esperarFechada());
    EXPECT_FALSE(tunel_->fechouComDadosNaoLidos());
}

}  // namespace
}  // namespace quro
