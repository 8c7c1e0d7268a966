// The forwarders over the real stack: stack A carries the relays, stack B
// (joined to A in memory) plays the destination with the stack's test-only
// passive side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../../tcpip/tests/unit/stack_pair.hpp"
#include "forward/encaminhadores.hpp"
#include "forward_pilha_falsa.hpp"

namespace quro {
namespace {

using tcpip::testing::StackPair;
using teste::ClienteLocal;

// The port must match the ":7" in the forwarder's address text, since the listener on stack B
// waits on this constant.
constexpr std::uint16_t kPortaDestino = 7;

// Fixture in which a local client's connection crosses the forwarder and stack A and comes out of
// the listener on stack B. Each test connects first and then calls aceitar(), because the accepted
// connection exists only once the relay has dialled. The forwarders work on a stack owned by par_,
// so they are declared last and destroyed first.
class PilhaRealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The listener is opened before the forwarders start, so even the first dial finds someone
        // listening.
        auto ouvinte = par_.b().listen_for_tests({1, tcpip::testing::kAddressB, kPortaDestino});
        ASSERT_TRUE(ouvinte.has_value());
        ouvinte_ = std::move(*ouvinte);
        auto iniciados = Encaminhadores::iniciar(par_.a(), {"10.0.0.2:7"}, contexto_.get_token());
        ASSERT_TRUE(iniciados.has_value());
        encaminhadores_ = std::move(*iniciados);
    }

    void TearDown() override {
        // The forwarders go first, while both stacks and the listener still exist. The check on
        // ouvinte_ covers a SetUp that stopped at its first assertion, since TearDown runs then
        // too.
        encaminhadores_.reset();
        if (ouvinte_) ouvinte_->close();
    }

    // The map is keyed by the same text given to iniciar; at() throws if that text is not there.
    std::uint16_t porta() const { return encaminhadores_->portas().at("10.0.0.2:7"); }

    /// The destination's side of the next relayed connection.
    std::shared_ptr<tcpip::TcpConnection> aceitar() {
        auto conexao = ouvinte_->accept();
        // A failed accept becomes a null pointer, which the tests assert on before using the
        // connection.
        return conexao ? *conexao : nullptr;
    }

    // The span borrows the characters, so the text must outlive the call that uses it; the tests
    // pass literals.
    static std::span<const std::byte> bytes(std::string_view texto) {
        return std::as_bytes(std::span(texto.data(), texto.size()));
    }

    StackPair par_;
    std::stop_source contexto_;
    std::shared_ptr<tcpip::TcpListener> ouvinte_;
    std::unique_ptr<Encaminhadores> encaminhadores_;
};

TEST_F(PilhaRealTest, EcoDeVariosMegabytes) {
    ClienteLocal cliente(porta());
    ASSERT_TRUE(cliente.conectado());
    auto destino = aceitar();
    ASSERT_NE(destino, nullptr);
    std::jthread eco([&] {
        std::vector<std::byte> buffer(65536);
        for (;;) {
            auto lidos = destino->read(buffer);
            // A result of 0 is the client's end of stream passed on by the relay. It ends the
            // loop, and the half-close that follows lets the client see its own end.
            if (!lidos || *lidos == 0) break;
            if (!destino->write_all(std::span(buffer.data(), *lidos))) break;
        }
        (void)destino->shutdown_write();
    });
    // 4u << 20 is 4194304 bytes, 64 times the echo's buffer of 65536.
    const auto padrao = tcpip::testing::pattern(4u << 20, 3);
    const std::string enviado(reinterpret_cast<const char*>(padrao.data()), padrao.size());
    // Writing needs its own thread: the echo comes back while data is still going out, and if
    // nobody read it the buffers on the way could fill and stop both sides.
    std::jthread escritor([&] {
        EXPECT_TRUE(cliente.enviar(enviado));
        cliente.encerrarEscrita();
    });
    const auto [recebido, fim] = cliente.receberAteOFim();
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);
    EXPECT_EQ(recebido.size(), enviado.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
    EXPECT_TRUE(recebido == enviado);
}

// A local client that reads nothing for a while: its socket's buffers fill,
// the relay keeps what they did not take and delivers it, in order, once the
// client reads again.
TEST_F(PilhaRealTest, ClienteLentoRecebeTudoEmOrdem) {
    ClienteLocal cliente(porta());
    ASSERT_TRUE(cliente.conectado());
    auto destino = aceitar();
    ASSERT_NE(destino, nullptr);
    // 24u << 20 is 25165824 bytes, meant to exceed what the sockets hold while the client sleeps.
    const auto padrao = tcpip::testing::pattern(24u << 20, 5);
    std::jthread escritor([&] {
        EXPECT_TRUE(destino->write_all(padrao));
        EXPECT_TRUE(destino->shutdown_write());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto [recebido, fim] = cliente.receberAteOFim();
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);
    // The size must be asserted before the comparison, because std::equal walks as many bytes of
    // padrao as were received.
    ASSERT_EQ(recebido.size(), padrao.size());
    EXPECT_TRUE(
        std::equal(recebido.begin(), recebido.end(), reinterpret_cast<const char*>(padrao.data())));
}

TEST_F(PilhaRealTest, DestinoTerminaPrimeiroEClienteAindaEnvia) {
    ClienteLocal cliente(porta());
    ASSERT_TRUE(cliente.conectado());
    auto destino = aceitar();
    ASSERT_NE(destino, nullptr);
    ASSERT_TRUE(destino->write_all(bytes("tchau")));
    ASSERT_TRUE(destino->shutdown_write());
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "tchau");
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);

    // The client has already seen the end of its incoming stream, yet its outgoing direction must
    // still carry data.
    ASSERT_TRUE(cliente.enviar("ainda"));
    cliente.encerrarEscrita();
    const auto [resto, erro] = tcpip::testing::read_to_end(*destino);
    EXPECT_FALSE(erro.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resto.data()), resto.size()), "ainda");
}

TEST_F(PilhaRealTest, ClienteEncerraEscritaEARespostaChega) {
    ClienteLocal cliente(porta());
    ASSERT_TRUE(cliente.conectado());
    auto destino = aceitar();
    ASSERT_NE(destino, nullptr);
    ASSERT_TRUE(cliente.enviar("pedido"));
    cliente.encerrarEscrita();
    const auto [pedido, erro] = tcpip::testing::read_to_end(*destino);
    EXPECT_FALSE(erro.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pedido.data()), pedido.size()), "pedido");
    ASSERT_TRUE(destino->write_all(bytes("resposta")));
    // The request was read to its end, so this close leaves nothing unread, and the response must
    // arrive whole, followed by an orderly end.
    destino->close();
    const auto [dados, fim] = cliente.receberAteOFim();
    EXPECT_EQ(dados, "resposta");
    EXPECT_EQ(fim, ClienteLocal::Fim::fimDoFluxo);
}

TEST_F(PilhaRealTest, ClienteSaiEnquantoDestinoEnviaEDestinoRecebeReset) {
    ClienteLocal cliente(porta());
    ASSERT_TRUE(cliente.conectado());
    auto destino = aceitar();
    ASSERT_NE(destino, nullptr);
    // Lets the test end the source thread even when no reset arrives; otherwise the jthread's join
    // would wait on an endless writer.
    std::stop_source pararFonte;
    std::promise<std::optional<tcpip::Error>> falhou;
    auto falha = falhou.get_future();
    std::jthread fonte([&] {
        const std::vector<std::byte> bloco(16384, std::byte{'x'});
        for (;;) {
            auto escrito = destino->write_all(bloco, pararFonte.get_token());
            if (!escrito) {
                falhou.set_value(escrito.error());
                return;
            }
        }
    });
    // Reading 100000 bytes, more than six blocks of 16384, shows that the transfer is under way
    // before the client leaves.
    EXPECT_EQ(cliente.receber(100000).size(), 100000u);
    cliente.fechar();
    // The outcome is saved before the stop request, since stopping also makes the write fail and
    // would fulfil the promise by itself.
    const bool terminou = falha.wait_for(teste::kEsperaMaxima) == std::future_status::ready;
    pararFonte.request_stop();
    ASSERT_TRUE(terminou);
    const auto erro = falha.get();
    ASSERT_TRUE(erro.has_value());
    // The code tells a reset caused by the client's departure from any other way for the write to
    // fail.
    EXPECT_EQ(erro->code, tcpip::Errc::connection_reset);
}

}  // namespace
}  // namespace quro
