// A long burst of short connections through one forwarded port, each closed
// first by the local client (a client that opens a connection per request):
// the program keeps every TIME-WAIT record of them, and one destination has
// fewer source ports than the burst opens connections in a TIME-WAIT's
// lifetime. Every connection must still get through with its echo intact,
// and the program's memory must level off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

/// How the connections that failed failed.
struct Falhas {
    std::atomic<std::size_t> conexao{0}, envio{0}, eco{0};
    std::size_t total() const { return conexao + envio + eco; }
};

/// One short connection: `dados` there and back, then closed by the client
/// first.
void ciclo(std::uint16_t porta, std::string_view dados, Falhas& falhas) {
    Cliente cliente(porta, std::chrono::seconds(20));
    if (!cliente.conectado()) {
        ++falhas.conexao;
        return;
    }
    if (!cliente.enviar(dados)) {
        ++falhas.envio;
        return;
    }
    if (cliente.receber(dados.size()) != dados) ++falhas.eco;
}

struct Amostra {
    double segundos;
    std::size_t conexoes;
    long residente;
};

using E2eRajadaConexoes = TesteE2e;

TEST_F(E2eRajadaConexoes, ConexoesCurtasSeguidasNaoEsgotamAsPortasDoDestino) {
    // QURO_RAJADA_TAXA (connections a second) and QURO_RAJADA_SEGUNDOS change the run.
    const std::size_t taxa = deAmbiente("QURO_RAJADA_TAXA", 2000);
    const std::size_t segundos = deAmbiente("QURO_RAJADA_SEGUNDOS", 120);
    const std::size_t total = taxa * segundos;
    constexpr std::size_t kClientes = 64;
    constexpr auto kIntervaloAmostras = std::chrono::seconds(10);

    ASSERT_EQ(iniciarPrograma({destino()}), "");
    const std::uint16_t porta = tunel_.portas.at(destino());
    const pid_t pid = tunel_.programa->pid();

    // Connection i opens at i / taxa seconds from the start, on client
    // i % kClientes; one that falls behind opens as soon as it can.
    const std::string fonte = aleatorio(8192, 7);
    Falhas falhas;
    std::atomic<std::size_t> feitas{0};
    std::vector<Amostra> amostras{{0, 0, residenteKiB(pid)}};
    const auto inicio = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clientes;
        for (std::size_t c = 0; c < kClientes; ++c) {
            clientes.emplace_back([&, c] {
                for (std::size_t i = c; i < total; i += kClientes) {
                    std::this_thread::sleep_until(inicio +
                                                  std::chrono::microseconds(i * 1'000'000 / taxa));
                    const std::size_t tamanho = 1024 + (i * 7919) % 3073;
                    ciclo(porta, std::string_view(fonte).substr(i % 4096, tamanho), falhas);
                    ++feitas;
                }
            });
        }
        std::jthread amostrador([&](std::stop_token parar) {
            std::mutex mutex;
            std::condition_variable_any espera;
            std::unique_lock trava(mutex);
            // Wakes only when asked to stop, or at each interval.
            for (;;) {
                espera.wait_for(trava, parar, kIntervaloAmostras, [] { return false; });
                if (parar.stop_requested()) return;
                const std::chrono::duration<double> passado =
                    std::chrono::steady_clock::now() - inicio;
                amostras.push_back({passado.count(), feitas.load(), residenteKiB(pid)});
            }
        });
        clientes.clear();
        amostrador.request_stop();
        amostrador.join();
        const std::chrono::duration<double> passado = std::chrono::steady_clock::now() - inicio;
        amostras.push_back({passado.count(), feitas.load(), residenteKiB(pid)});
        for (const auto& a : amostras) {
            std::printf("  %6.1f s  %7zu conexoes  VmRSS %7ld KiB\n", a.segundos, a.conexoes,
                        a.residente);
        }
        std::printf(
            "rajada: %zu conexoes em %.1f s (%.0f por segundo); falhas: %zu na conexao, %zu no "
            "envio, %zu no eco\n",
            total, passado.count(), static_cast<double>(total) / passado.count(),
            falhas.conexao.load(), falhas.envio.load(), falhas.eco.load());
    }

    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0) << tunel_.programa->stderr_text();
    EXPECT_EQ(falhas.total(), 0u);

    // Once the burst has gone through every source port the TIME-WAIT records
    // are as many as the ports and no more: from then on memory stays level.
    // Loosely: a connection may not cost a quarter of a KiB (a record is
    // about 1.5 KiB). A sanitized build's resident size measures the
    // sanitizer, not the program.
    if (test::program_command() != std::vector<std::string>{QURO_TUNEL_PATH}) return;
    constexpr std::size_t kAlemDasPortas = 60'000;
    const auto nivelado = std::find_if(amostras.begin(), amostras.end(), [](const Amostra& a) {
        return a.conexoes >= kAlemDasPortas;
    });
    const Amostra& ultima = amostras.back();
    if (nivelado == amostras.end() || ultima.conexoes - nivelado->conexoes < kAlemDasPortas) return;
    const double porConexao = static_cast<double>(ultima.residente - nivelado->residente) /
                              static_cast<double>(ultima.conexoes - nivelado->conexoes);
    EXPECT_LT(porConexao, 0.25) << "KiB per connection once every port has been used";
}

}  // namespace
}  // namespace quro::e2e
