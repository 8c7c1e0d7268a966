// Memory of the program under connection churn: thousands of short relayed
// connections, closed normally, half-closed first or reset, must bring the
// process to a plateau, not grow it per connection.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using testkit::Gateway;

/// An echo service on the gateway's tunnel address: a few threads, each
/// serving one connection at a time and closing it, so churn leaves nothing open.
class EcoRotativo {
  public:
    static std::unique_ptr<EcoRotativo> iniciar(const Gateway& gateway, int tarefas) {
        const int fd = ouvirNoTunel(gateway, 256);
        if (fd < 0) return nullptr;
        return std::make_unique<EcoRotativo>(fd, tarefas);
    }

    EcoRotativo(int ouvinte, int tarefas) : ouvinte_(ouvinte) {
        sockaddr_in local{};
        socklen_t tamanho = sizeof local;
        ::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&local), &tamanho);
        porta_ = ntohs(local.sin_port);
        for (int i = 0; i < tarefas; ++i) tarefas_.emplace_back([this] { servir(); });
    }
    ~EcoRotativo() {
        ::shutdown(ouvinte_, SHUT_RDWR);
        tarefas_.clear();
        ::close(ouvinte_);
    }
    EcoRotativo(const EcoRotativo&) = delete;
    EcoRotativo& operator=(const EcoRotativo&) = delete;

    std::uint16_t porta() const { return porta_; }

  private:
    void servir() {
        std::vector<char> buffer(16 * 1024);
        for (;;) {
            const int c = ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            timeval espera{static_cast<time_t>(kEspera.count()), 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
            for (;;) {
                const auto n = ::read(c, buffer.data(), buffer.size());
                if (n <= 0) break;
                if (::send(c, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(c);
        }
    }

    int ouvinte_;
    std::uint16_t porta_ = 0;
    std::vector<std::jthread> tarefas_;
};

enum class Fecho { normal, meioFechado, reset };

/// One short relayed connection: a few KB there and back, then closed as `fecho` says.
bool ciclo(std::uint16_t porta, Fecho fecho, const std::string& dados) {
    Cliente cliente(porta);
    if (!cliente.conectado() || !cliente.enviar(dados)) return false;
    if (fecho == Fecho::meioFechado) {
        cliente.encerrarEscrita();
        auto [eco, fim] = cliente.receberAteOFim();
        return eco == dados;
    }
    if (cliente.receber(dados.size()) != dados) return false;
    if (fecho == Fecho::reset) cliente.fecharComReset();
    return true;
}

using E2eMemoria = TesteE2e;

TEST_F(E2eMemoria, RotatividadeChegaAUmPatamar) {
    // QURO_CHURN_CONEXOES and QURO_CHURN_SILENCIO_S lengthen or shorten the run.
    const std::size_t total = deAmbiente("QURO_CHURN_CONEXOES", 20000);
    const auto silencio = std::chrono::seconds(deAmbiente("QURO_CHURN_SILENCIO_S", 70));
    constexpr std::size_t kConcorrentes = 50;
    const std::size_t kAquecimento = std::min<std::size_t>(4000, total / 5);

    auto eco = EcoRotativo::iniciar(*gateway_, kConcorrentes);
    ASSERT_NE(eco, nullptr);
    ASSERT_EQ(iniciarPrograma({destino(eco->porta())}), "");
    const std::uint16_t porta = tunel_.portas.at(destino(eco->porta()));
    const pid_t pid = tunel_.programa->pid();

    const long inicio = residenteKiB(pid);
    std::atomic<std::size_t> proximo{0}, falhas{0};
    auto rodar = [&](std::size_t ate) {
        std::vector<std::jthread> clientes;
        for (std::size_t t = 0; t < kConcorrentes; ++t) {
            clientes.emplace_back([&, t] {
                const std::string dados = aleatorio(3000 + 97 * t, static_cast<std::uint32_t>(t));
                for (std::size_t i = proximo++; i < ate; i = proximo++) {
                    if (!ciclo(porta, static_cast<Fecho>(i % 3), dados)) ++falhas;
                }
            });
        }
    };
    rodar(kAquecimento);
    const long aquecido = residenteKiB(pid);
    proximo = kAquecimento;
    rodar(total);
    const long depois = residenteKiB(pid);
    std::this_thread::sleep_for(silencio);
    const long quieto = residenteKiB(pid);

    std::printf(
        "memoria KiB: inicio %ld, apos %zu conexoes %ld, apos %zu %ld, apos silencio de "
        "%llds %ld; %.2f KiB por conexao depois do aquecimento\n",
        inicio, kAquecimento, aquecido, total, depois, static_cast<long long>(silencio.count()),
        quieto, static_cast<double>(depois - aquecido) / static_cast<double>(total - kAquecimento));
    // An orderly stop: a sanitized build reports here what it still holds.
    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0) << tunel_.programa->stderr_text();
    EXPECT_EQ(tunel_.programa->stderr_text(), "");

    EXPECT_EQ(falhas.load(), 0u);
    // A sanitized build's resident size measures the sanitizer, not the program.
    if (test::program_command() != std::vector<std::string>{QURO_TUNEL_PATH}) return;
    // Past the warm-up a connection may cost only its TIME-WAIT record (about
    // 1 KiB, kept for twice the segment lifetime), not its buffers (about
    // 20 KiB); once TIME-WAIT has passed, the process is back near the size
    // it had after the warm-up.
    const double porConexao =
        static_cast<double>(depois - aquecido) / static_cast<double>(total - kAquecimento);
    EXPECT_LT(porConexao, 3.0) << "KiB per connection after the warm-up";
    EXPECT_LT(quieto - aquecido, 4 * 1024) << "KiB kept after the quiet";
}

}  // namespace
}  // namespace quro::e2e
