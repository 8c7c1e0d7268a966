// The program's memory while 2,000 relayed connections go nowhere: their
// local clients keep writing and the destination accepts them but reads
// nothing. The stack's buffers as a whole stay within the budget it derives
// from the memory the process may use (here a cgroup the test makes and puts
// the program in), and once the destination reads again every byte arrives
// intact.

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

constexpr std::size_t kConexoes = 2000;
/// The memory limit of the program's cgroup: a sixteenth of it, 64 MiB, is
/// the budget of the stack's buffers.
constexpr std::uint64_t kLimiteCgroup = 1024ull * 1024 * 1024;
constexpr long kOrcamentoKiB = static_cast<long>(kLimiteCgroup / 16 / 1024);

/// A memory cgroup of the test's own, with a limit, removed on destruction
/// (once what ran in it has ended). The unified hierarchy where it manages
/// memory, else a version 1 memory hierarchy.
class CgroupMemoria {
  public:
    static std::unique_ptr<CgroupMemoria> criar(std::uint64_t limite, std::string* porque) {
        const std::string nome = "quro-orcamento-" + std::to_string(::getpid());
        std::ifstream controladores("/sys/fs/cgroup/cgroup.controllers");
        std::string lista;
        std::getline(controladores, lista);
        std::string dir, arquivo;
        if ((lista + " ").find("memory ") != std::string::npos) {
            dir = "/sys/fs/cgroup/" + nome;
            arquivo = "memory.max";
        } else if (std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
            dir = "/sys/fs/cgroup/memory/" + nome;
            arquivo = "memory.limit_in_bytes";
        } else {
            *porque = "no memory cgroup hierarchy";
            return nullptr;
        }
        if (::mkdir(dir.c_str(), 0755) != 0) {
            *porque = "mkdir " + dir + ": " + std::strerror(errno);
            return nullptr;
        }
        auto cgroup = std::unique_ptr<CgroupMemoria>(new CgroupMemoria(dir));
        std::ofstream(dir + "/" + arquivo) << limite;
        return cgroup;
    }
    ~CgroupMemoria() {
        // The program has exited; its cgroup empties a moment later.
        for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    CgroupMemoria(const CgroupMemoria&) = delete;
    CgroupMemoria& operator=(const CgroupMemoria&) = delete;

    /// Words that start a command inside the cgroup.
    std::vector<std::string> lancador() const {
        return {"sh", "-c", "echo $$ > " + dir_ + "/cgroup.procs && exec \"$@\"", "sh"};
    }

  private:
    explicit CgroupMemoria(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

/// The byte at `posicao` of connection `indice`'s stream.
char padrao(std::uint32_t indice, std::uint64_t posicao) {
    return static_cast<char>((posicao * 7 + indice * 13 + (posicao >> 12)) % 251);
}

/// The local clients: non-blocking sockets on one thread, each writing its
/// connection's index and then `total` bytes of its pattern, then ending its
/// stream.
class Escritores {
  public:
    Escritores(std::uint16_t porta, std::size_t conexoes, std::size_t total) : total_(total) {
        for (std::size_t i = 0; i < conexoes; ++i) {
            auto c = std::make_unique<Cliente>(porta);
            // A small send buffer: what waits on the way waits in the program
            // rather than in the client's socket.
            const int buffer = 64 * 1024;
            ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            if (c->conectado()) clientes_.push_back({std::move(c), 0});
        }
    }

    void comecar() {
        tarefa_ = std::jthread([this](std::stop_token parar) { escrever(parar); });
    }

    std::size_t conectados() const { return clientes_.size(); }
    std::uint64_t escritos() const { return escritos_.load(); }
    std::size_t terminados() const { return terminados_.load(); }

  private:
    struct Escritor {
        std::unique_ptr<Cliente> cliente;
        std::uint64_t posicao;
    };

    void escrever(std::stop_token parar) {
        std::vector<char> bloco(64 * 1024);
        while (!parar.stop_requested() && terminados_ < clientes_.size()) {
            bool algum = false;
            for (std::size_t i = 0; i < clientes_.size(); ++i) {
                Escritor& e = clientes_[i];
                const std::uint64_t fim = total_ + 4;
                if (e.posicao >= fim) continue;
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(bloco.size(), fim - e.posicao));
                for (std::size_t k = 0; k < n; ++k) {
                    const std::uint64_t p = e.posicao + k;
                    bloco[k] = p < 4 ? static_cast<char>(i >> (8 * p))
                                     : padrao(static_cast<std::uint32_t>(i), p - 4);
                }
                const auto enviados =
                    ::send(e.cliente->fd(), bloco.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (enviados <= 0) continue;
                algum = true;
                e.posicao += static_cast<std::uint64_t>(enviados);
                escritos_ += static_cast<std::uint64_t>(enviados);
                if (e.posicao == fim) {
                    e.cliente->encerrarEscrita();
                    ++terminados_;
                }
            }
            if (!algum) std::this_thread::sleep_for(5ms);
        }
    }

    std::size_t total_;
    std::vector<Escritor> clientes_;
    std::atomic<std::uint64_t> escritos_{0};
    std::atomic<std::size_t> terminados_{0};
    std::jthread tarefa_;
};

/// The destination: accepts every connection and reads none until `ler()`;
/// then reads each to its end and checks it.
class DestinoParado {
  public:
    DestinoParado(int ouvinte, std::size_t total) : ouvinte_(ouvinte), total_(total) {
        tarefa_ = std::jthread([this](std::stop_token parar) { servir(parar); });
    }
    ~DestinoParado() {
        tarefa_.request_stop();
        tarefa_ = {};
        ::close(ouvinte_);
    }
    DestinoParado(const DestinoParado&) = delete;
    DestinoParado& operator=(const DestinoParado&) = delete;

    void ler() { lendo_ = true; }
    std::size_t aceitas() const { return aceitas_.load(); }
    std::size_t completas() const { return completas_.load(); }
    std::size_t corrompidas() const { return corrompidas_.load(); }

  private:
    struct Leitura {
        int fd;
        std::uint64_t posicao = 0;
        std::uint32_t indice = 0;
        bool intacta = true;
    };

    void servir(std::stop_token parar) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = ~0ull;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, ouvinte_, &ev);
        std::vector<Leitura> leituras;
        leituras.reserve(kConexoes + 16);
        std::vector<char> buffer(64 * 1024);
        std::vector<epoll_event> eventos(256);
        bool lendoAntes = false;
        while (!parar.stop_requested()) {
            if (lendo_ && !lendoAntes) {
                lendoAntes = true;
                for (std::size_t i = 0; i < leituras.size(); ++i) {
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, leituras[i].fd, &ev);
                }
            }
            const int n = ::epoll_wait(ep, eventos.data(), static_cast<int>(eventos.size()), 50);
            for (int k = 0; k < n; ++k) {
                if (eventos[k].data.u64 == ~0ull) {
                    const int c =
                        ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) continue;
                    leituras.push_back({c});
                    ++aceitas_;
                    if (lendoAntes) {
                        ev.events = EPOLLIN;
                        ev.data.u64 = leituras.size() - 1;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    }
                    continue;
                }
                Leitura& l = leituras[eventos[k].data.u64];
                for (;;) {
                    const auto lidos = ::read(l.fd, buffer.data(), buffer.size());
                    if (lidos < 0) break;
                    if (lidos == 0) {
                        if (l.intacta && l.posicao == total_ + 4) {
                            ++completas_;
                        } else {
                            ++corrompidas_;
                        }
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
                        break;
                    }
                    for (ssize_t b = 0; b < lidos; ++b, ++l.posicao) {
                        const char c = buffer[static_cast<std::size_t>(b)];
                        if (l.posicao < 4) {
                            l.indice |= static_cast<std::uint32_t>(static_cast<unsigned char>(c))
                                        << (8 * l.posicao);
                        } else if (c != padrao(l.indice, l.posicao - 4)) {
                            l.intacta = false;
                        }
                    }
                }
            }
        }
        for (const Leitura& l : leituras) ::close(l.fd);
        ::close(ep);
    }

    int ouvinte_;
    std::size_t total_;
    std::atomic<bool> lendo_{false};
    std::atomic<std::size_t> aceitas_{0}, completas_{0}, corrompidas_{0};
    std::jthread tarefa_;
};

/// Waits until `pronto()` or the time runs out; whether it became true.
template <typename F>
bool esperar(F pronto, std::chrono::seconds limite) {
    const auto ate = std::chrono::steady_clock::now() + limite;
    while (!pronto()) {
        if (std::chrono::steady_clock::now() > ate) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

using E2eOrcamentoMemoria = TesteE2e;

TEST_F(E2eOrcamentoMemoria, DestinoQueNaoLeNaoFazAMemoriaPassarDoOrcamento) {
    // QURO_ORCAMENTO_BYTES: what each client writes.
    const std::size_t total = deAmbiente("QURO_ORCAMENTO_BYTES", 512 * 1024);
    std::string porque;
    auto cgroup = CgroupMemoria::criar(kLimiteCgroup, &porque);
    ASSERT_NE(cgroup, nullptr) << porque;
    const int ouvinte = ouvirNoTunel(*gateway_, 4096);
    ASSERT_GE(ouvinte, 0);
    sockaddr_in local{};
    socklen_t tamanho = sizeof local;
    ::getsockname(ouvinte, reinterpret_cast<sockaddr*>(&local), &tamanho);
    const std::string alvo = destino(ntohs(local.sin_port));
    DestinoParado destinoParado(ouvinte, total);

    tunel_.lancador = cgroup->lancador();
    ASSERT_EQ(iniciarPrograma({alvo}), "");
    const pid_t pid = tunel_.programa->pid();
    const long inicio = residenteKiB(pid);

    Escritores escritores(tunel_.portas.at(alvo), kConexoes, total);
    ASSERT_EQ(escritores.conectados(), kConexoes);
    ASSERT_TRUE(esperar([&] { return destinoParado.aceitas() == kConexoes; }, 60s))
        << destinoParado.aceitas() << " connections reached the destination";
    std::this_thread::sleep_for(1s);
    const long conectado = residenteKiB(pid);
    escritores.comecar();
    // The writers go on until every buffer on the way is full: nothing
    // moves for a second.
    long pico = conectado;
    std::uint64_t antes = ~0ull;
    for (int i = 0; i < 60 && escritores.escritos() != antes; ++i) {
        antes = escritores.escritos();
        for (int k = 0; k < 10; ++k) {
            std::this_thread::sleep_for(100ms);
            pico = std::max(pico, residenteKiB(pid));
        }
    }
    const std::uint64_t parados = escritores.escritos();

    destinoParado.ler();
    const bool terminou = esperar(
        [&] { return destinoParado.completas() + destinoParado.corrompidas() == kConexoes; },
        std::chrono::seconds(120));
    std::printf(
        "memoria KiB: inicio %ld, %zu conexoes abertas %ld, pico com o destino parado %ld "
        "(orcamento %ld); %.1f MB escritos ate parar\n",
        inicio, kConexoes, conectado, pico, kOrcamentoKiB, static_cast<double>(parados) / 1e6);
    EXPECT_TRUE(terminou);
    EXPECT_EQ(destinoParado.completas(), kConexoes);
    EXPECT_EQ(destinoParado.corrompidas(), 0u);
    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0) << tunel_.programa->stderr_text();

    // A sanitized build's resident size measures the sanitizer, not the program.
    if (test::program_command() != std::vector<std::string>{QURO_TUNEL_PATH}) return;
    // The connections open and idle are the fixed part: their records, the
    // relays, the rings' first pages. Held bytes on top stay within the budget.
    EXPECT_LE(pico - conectado, kOrcamentoKiB)
        << "KiB of resident memory over the idle connections";
}

}  // namespace
}  // namespace quro::e2e
