// The program against the real gateway named by a host name: the gateway
// leaves its address before the program's first handshake and comes back at
// another one, which the name gives a moment later; the program, started
// through `ip netns exec` so that the namespace's hosts file is the one it
// reads, looks the name up again and the transfer begun meanwhile completes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

/// /etc/netns/<namespace>/hosts, which `ip netns exec` mounts over
/// /etc/hosts for what it starts. The mount holds the file, not its name, so
/// it is rewritten in place. Removed, with the directories made for it, on
/// destruction.
class HostsDoNamespace {
  public:
    explicit HostsDoNamespace(const testkit::NetNamespace& ns)
        : raiz_("/etc/netns"), pasta_(raiz_ / ns.name()) {
        std::error_code erro;
        criouRaiz_ = std::filesystem::create_directory(raiz_, erro);
        criouPasta_ = std::filesystem::create_directory(pasta_, erro);
    }
    ~HostsDoNamespace() {
        std::error_code erro;
        std::filesystem::remove(pasta_ / "hosts", erro);
        if (criouPasta_) std::filesystem::remove(pasta_, erro);
        if (criouRaiz_) std::filesystem::remove(raiz_, erro);  // only if left empty
    }
    HostsDoNamespace(const HostsDoNamespace&) = delete;
    HostsDoNamespace& operator=(const HostsDoNamespace&) = delete;

    bool criada() const { return criouPasta_; }

    /// The file names `nome` at `endereco` and nothing else but localhost.
    bool escrever(const std::string& endereco, const std::string& nome) {
        std::ofstream arquivo(pasta_ / "hosts", std::ios::out | std::ios::trunc);
        arquivo << "127.0.0.1 localhost\n" << endereco << " " << nome << "\n";
        arquivo.flush();
        return arquivo.good();
    }

  private:
    std::filesystem::path raiz_;
    std::filesystem::path pasta_;
    bool criouRaiz_ = false;
    bool criouPasta_ = false;
};

using E2eNovaResolucao = TesteE2e;

TEST_F(E2eNovaResolucao, GatewayQueMudouDeEnderecoEAchadoPeloNomeEATransferenciaTermina) {
    HostsDoNamespace hosts(gateway_->client_ns());
    ASSERT_TRUE(hosts.criada());
    const std::string nome = "gateway.quro-teste.invalid";
    ASSERT_TRUE(hosts.escrever(gateway_->link_ip(), nome));

    // The gateway has left its address; nothing answers there.
    gateway_->stop();
    tunel_.lancador = gateway_->client_ns().exec_argv({});
    const std::string endpoint = nome + ":" + std::to_string(gateway_->listen_port());
    ASSERT_EQ(iniciarPrograma({destino()}, endpoint), "");
    auto estado = test::next_event_of_kind(*tunel_.programa, "estado", kEspera);
    ASSERT_TRUE(estado.has_value()) << "no estado event";
    EXPECT_EQ(estado->json.value("ultimo_handshake", std::int64_t{-1}), 0) << estado->raw;

    // A transfer begins while the gateway cannot be reached...
    const std::string enviado = aleatorio(1 << 20, 41);
    std::string recebido;
    std::jthread transferencia([&, porta = tunel_.portas.at(destino())] {
        Cliente cliente(porta, std::chrono::seconds(60));
        if (!cliente.conectado()) return;
        std::jthread escrita([&] { cliente.enviar(enviado); });
        recebido = cliente.receber(enviado.size());
    });

    // ...and the gateway comes back on its network at another address, which
    // the name gives from then on.
    const std::string novo = testkit::link_block(testkit::next_unique()) + "2";
    ASSERT_TRUE(gateway_->move_link_address(novo));
    std::string porque;
    ASSERT_TRUE(gateway_->restart(false, &porque)) << porque;
    ASSERT_TRUE(hosts.escrever(novo, nome));

    transferencia.join();
    EXPECT_EQ(recebido.size(), enviado.size());
    EXPECT_TRUE(recebido == enviado) << "the echoed bytes differ";

    std::int64_t relatado = 0;
    for (int i = 0; i < 6 && relatado == 0; ++i) {
        estado = test::next_event_of_kind(*tunel_.programa, "estado", kEspera);
        ASSERT_TRUE(estado.has_value()) << "no estado event";
        relatado = estado->json.value("ultimo_handshake", std::int64_t{-1});
    }
    EXPECT_GT(relatado, 0);
    EXPECT_GT(gateway_->latest_handshake(), 0);

    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0);
}

}  // namespace
}  // namespace quro::e2e
