#pragma once
// End-to-end kit: the built program run against the real gateway, the
// start-up every end-to-end test shares, and the loopback clients and
// observing services the tests use.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_lines.hpp"
#include "program_process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/gateway.hpp"
#include "testkit/net_namespace.hpp"

namespace quro::e2e {

using namespace std::chrono_literals;

/// Generous bound for every wait of the end-to-end tests.
inline constexpr auto kEspera = 30s;

/// A blocking loopback client with generous time limits on every call.
class Cliente {
  public:
    explicit Cliente(std::uint16_t porta, std::chrono::seconds limite = kEspera)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval espera{static_cast<time_t>(limite.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera);
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_port = htons(porta);
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conectado_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0;
    }
    ~Cliente() { fechar(); }
    Cliente(const Cliente&) = delete;
    Cliente& operator=(const Cliente&) = delete;

    bool conectado() const { return conectado_; }
    int fd() const { return fd_; }

    bool enviar(std::string_view dados) {
        while (!dados.empty()) {
            const auto n = ::send(fd_, dados.data(), dados.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            dados.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string receber(std::size_t tamanho) {
        std::string dados;
        std::vector<char> buffer(64 * 1024);
        while (dados.size() < tamanho) {
            const auto n =
                ::recv(fd_, buffer.data(), std::min(buffer.size(), tamanho - dados.size()), 0);
            if (n <= 0) break;
            dados.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return dados;
    }

    enum class Fim { fimDoFluxo, falha, semFim };

    /// Reads until the stream ends: what came, and how it ended (semFim when
    /// the time limit ran out first).
    std::pair<std::string, Fim> receberAteOFim() {
        std::string dados;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0) return {dados, Fim::fimDoFluxo};
            if (n < 0) return {dados, errno == EAGAIN ? Fim::semFim : Fim::falha};
            dados.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    void encerrarEscrita() { ::shutdown(fd_, SHUT_WR); }
    /// Closes with a reset instead of the end of the stream.
    void fecharComReset() {
        linger imediato{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &imediato, sizeof imediato);
        fechar();
    }
    void fechar() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool conectado_ = false;
};

/// Resident memory of a process in KiB, from /proc; -1 if it cannot be read.
inline long residenteKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string linha;
    while (std::getline(status, linha)) {
        if (linha.starts_with("VmRSS:")) return std::strtol(linha.c_str() + 6, nullptr, 10);
    }
    return -1;
}

/// A count from the environment variable `nome`, or `padrao` when it is unset.
inline std::size_t deAmbiente(const char* nome, std::size_t padrao) {
    const char* valor = std::getenv(nome);
    return valor ? std::strtoul(valor, nullptr, 10) : padrao;
}

/// Bytes that do not repeat in any short period.
inline std::string aleatorio(std::size_t tamanho, std::uint32_t semente) {
    std::mt19937 gerador(semente);
    std::string dados(tamanho, '\0');
    for (auto& c : dados) c = static_cast<char>(gerador());
    return dados;
}

/// A listening TCP socket in the gateway's namespace on its tunnel address
/// (port chosen by the system); -1 on failure.
inline int ouvirNoTunel(const testkit::Gateway& gateway, int fila) {
    const std::string endereco = gateway.tunnel_ip();
    return gateway.ns().run_inside([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, endereco.c_str(), &local.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(s, fila) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    });
}

/// A TCP service in the gateway's namespace, on its tunnel address, that
/// serves one connection with `atender(fd)` on its own thread and keeps what it
/// reports. Shut down and joined on destruction.
class ServicoObservado {
  public:
    using Atendimento = std::function<std::string(int fd)>;

    static std::unique_ptr<ServicoObservado> iniciar(const testkit::Gateway& gateway,
                                                     Atendimento atender) {
        const int fd = ouvirNoTunel(gateway, 16);
        if (fd < 0) return nullptr;
        return std::make_unique<ServicoObservado>(fd, std::move(atender));
    }

    ~ServicoObservado() {
        ::shutdown(ouvinte_, SHUT_RDWR);
        const int c = conexao_.exchange(-1);
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        tarefa_ = {};
        ::close(ouvinte_);
        if (c >= 0) ::close(c);
    }
    ServicoObservado(const ServicoObservado&) = delete;
    ServicoObservado& operator=(const ServicoObservado&) = delete;

    std::uint16_t porta() const { return porta_; }

    /// What the service reported about its connection, once it has finished.
    std::optional<std::string> relato(std::chrono::milliseconds limite = kEspera) {
        std::unique_lock trava(mutex_);
        if (!pronto_.wait_for(trava, limite, [&] { return relato_.has_value(); }))
            return std::nullopt;
        return relato_;
    }

    ServicoObservado(int ouvinte, Atendimento atender) : ouvinte_(ouvinte) {
        sockaddr_in local{};
        socklen_t tamanho = sizeof local;
        ::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&local), &tamanho);
        porta_ = ntohs(local.sin_port);
        tarefa_ = std::jthread([this, atender = std::move(atender)] {
            const int c = ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            timeval espera{static_cast<time_t>(kEspera.count()), 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera);
            conexao_ = c;
            auto texto = atender(c);
            {
                std::lock_guard trava(mutex_);
                relato_ = std::move(texto);
            }
            pronto_.notify_all();
        });
    }

  private:
    int ouvinte_;
    std::uint16_t porta_ = 0;
    std::atomic<int> conexao_{-1};
    std::mutex mutex_;
    std::condition_variable pronto_;
    std::optional<std::string> relato_;
    std::jthread tarefa_;
};

/// The gateway, its services and the program started with a real
/// configuration line forwarding to `encaminhar`.
class Tunel {
  public:
    /// `endpoint` replaces the gateway's own (for a relay placed between them).
    static std::string linhaConfiguracao(const testkit::Gateway& gateway,
                                         const std::vector<std::string>& encaminhar,
                                         const std::optional<std::string>& endpoint = {}) {
        const std::string prefixo = gateway.tunnel_ip().substr(0, gateway.tunnel_ip().rfind('.'));
        nlohmann::json config = {
            {"chave_privada", gateway.client_keys().private_key},
            {"endereco", gateway.client_tunnel_ip() + "/32"},
            {"peer",
             {{"chave_publica", gateway.public_key()},
              {"endpoint", endpoint.value_or(gateway.endpoint())},
              {"allowed_ips", {prefixo + ".0/24"}},
              {"persistent_keepalive", 25}}},
            {"encaminhar", encaminhar},
        };
        return config.dump() + "\n";
    }

    /// Starts the program; the port map from its `pronto`, or the reason it failed.
    std::string iniciar(const testkit::Gateway& gateway, const std::vector<std::string>& encaminhar,
                        const std::optional<std::string>& endpoint = {}) {
        try {
            auto comando = lancador;
            for (auto& palavra : test::program_command()) comando.push_back(std::move(palavra));
            programa = test::start_program(comando);
        } catch (const std::exception& falha) {
            return falha.what();
        }
        if (!programa->write(linhaConfiguracao(gateway, encaminhar, endpoint)))
            return "cannot write";
        while (auto evento = test::next_event(*programa, kEspera)) {
            const auto tipo = evento->json.value("evento", "");
            if (tipo == "erro") return "erro event: " + evento->raw;
            if (tipo != "pronto") continue;
            for (auto& [destino, porta] : evento->json["portas"].items()) {
                portas[destino] = porta.get<std::uint16_t>();
            }
            return {};
        }
        return "no pronto event";
    }

    /// Words put before the program's command (say, "ip netns exec <name>").
    std::vector<std::string> lancador;
    std::unique_ptr<::testkit::ChildProcess> programa;
    std::map<std::string, std::uint16_t> portas;
};

/// The start-up every end-to-end test shares: the gateway with an echo
/// service, and this thread moved into the client's namespace, so that the
/// program it starts, the program's loopback listeners, the test's clients
/// and any relay it opens all live there, beside the link to the gateway.
class TesteE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string porque;
        gateway_ = testkit::Gateway::start(&porque);
        ASSERT_NE(gateway_, nullptr) << porque;
        auto dentro = gateway_->client_ns().enter();
        ASSERT_TRUE(dentro.has_value()) << dentro.error();
        noCliente_ = std::move(*dentro);
        eco_ = gateway_->add_service(testkit::TcpService::Mode::echo);
        ASSERT_NE(eco_, nullptr);
    }

    /// A destination on the gateway's tunnel address.
    std::string destino(std::uint16_t porta) const {
        return gateway_->tunnel_ip() + ":" + std::to_string(porta);
    }
    /// The echo service as a destination.
    std::string destino() const { return destino(eco_->port()); }

    /// Starts the program forwarding to `encaminhar` (to the gateway through
    /// `endpoint` when given): empty, or the reason it failed.
    std::string iniciarPrograma(const std::vector<std::string>& encaminhar,
                                const std::optional<std::string>& endpoint = {}) {
        return tunel_.iniciar(*gateway_, encaminhar, endpoint);
    }

    std::unique_ptr<testkit::Gateway> gateway_;
    std::unique_ptr<::testkit::NetNamespace::Entered> noCliente_;
    testkit::TcpService* eco_ = nullptr;
    Tunel tunel_;
};

}  // namespace quro::e2e
