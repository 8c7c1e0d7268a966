// Small TCP helper for the tunnel bench script.
//
//   bench_tcp eco <address> <port>          echo server, one thread, epoll;
//                                           prints "pronto" once listening
//   bench_tcp conexoes <address> <port> <n> n times: connect, send 1 byte, read
//                                           it back, close; prints the median
//                                           and 99th percentile in ms
//   bench_tcp alternadas <n> <address>:<port>[@<netns>]...
//                                           n rounds of one such connection per
//                                           route in turn (a route may be in a
//                                           named network namespace); prints a
//                                           line as above per route, in order
//   bench_tcp segurar <address> <port> <n>  opens n connections, checks each
//                                           with a 1-byte echo, prints
//                                           "abertas <k>", holds them until
//                                           standard input ends

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in endereco(const char* ip, const char* porta) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(porta)));
    if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "bench_tcp: bad address %s\n", ip);
        std::exit(2);
    }
    return a;
}

int eco(const sockaddr_in& local) {
    const int ouvinte = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int um = 1;
    ::setsockopt(ouvinte, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    if (::bind(ouvinte, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(ouvinte, 4096) != 0) {
        std::perror("bench_tcp eco");
        return 1;
    }
    const int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = ouvinte}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ouvinte, &ev);
    std::printf("pronto\n");
    std::fflush(stdout);
    std::vector<epoll_event> eventos(256);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int n = ::epoll_wait(ep, eventos.data(), static_cast<int>(eventos.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = eventos[static_cast<std::size_t>(i)].data.fd;
            if (fd == ouvinte) {
                for (;;) {
                    const int c = ::accept4(ouvinte, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
                    epoll_event novo{EPOLLIN, {.fd = c}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &novo);
                }
                continue;
            }
            const auto lidos = ::read(fd, buffer.data(), buffer.size());
            // Small echoes only: a full send buffer just drops the rest.
            if (lidos <= 0 ||
                ::send(fd, buffer.data(), static_cast<std::size_t>(lidos), MSG_NOSIGNAL) < 0) {
                ::close(fd);
            }
        }
    }
}

/// A TCP socket, made in network namespace `ns` (an open /var/run/netns file)
/// when it is not -1; the thread goes back to its own namespace after.
int novoSocket(int ns = -1) {
    static const int proprio = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ns >= 0 && ::setns(proprio, CLONE_NEWNET) != 0) {
        std::perror("bench_tcp: setns back");
        std::exit(2);
    }
    return fd;
}

/// Connects `fd` (closed on failure); the socket or -1.
int conectar(int fd, const sockaddr_in& destino) {
    if (fd < 0) return -1;
    timeval espera{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
    const int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destino), sizeof destino) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int conectar(const sockaddr_in& destino) {
    return conectar(novoSocket(), destino);
}

bool ecoDeUmByte(int fd) {
    char c = 'q';
    return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'q';
}

/// One route for set-up timing: where to connect, from which namespace.
struct Rota {
    sockaddr_in destino{};
    int ns = -1;
    std::vector<double> tempos;
    int falhas = 0;
};

/// n rounds; in each, one connection per route in turn: connect, send 1 byte,
/// read it back, close. The socket is made before the clock starts. Prints a
/// line per route, in order.
int conexoes(std::vector<Rota>& rotas, int n) {
    for (int i = 0; i < n; ++i) {
        for (Rota& rota : rotas) {
            const int novo = novoSocket(rota.ns);
            const auto inicio = std::chrono::steady_clock::now();
            const int fd = conectar(novo, rota.destino);
            const bool ok = fd >= 0 && ecoDeUmByte(fd);
            const auto fim = std::chrono::steady_clock::now();
            if (fd >= 0) ::close(fd);
            if (!ok) {
                ++rota.falhas;
                continue;
            }
            rota.tempos.push_back(std::chrono::duration<double, std::milli>(fim - inicio).count());
        }
    }
    int resultado = 0;
    for (Rota& rota : rotas) {
        auto& tempos = rota.tempos;
        if (tempos.empty()) {
            std::printf("falhas %d\n", rota.falhas);
            resultado = 1;
            continue;
        }
        std::sort(tempos.begin(), tempos.end());
        const auto p99 = tempos[std::min(tempos.size() - 1, tempos.size() * 99 / 100)];
        std::printf("mediana_ms %.3f p99_ms %.3f falhas %d\n", tempos[tempos.size() / 2], p99,
                    rota.falhas);
    }
    return resultado;
}

/// "<address>:<port>" or "<address>:<port>@<network namespace name>".
Rota rotaDe(const std::string& texto) {
    Rota rota;
    std::string endereco_porta = texto;
    if (const auto arroba = texto.find('@'); arroba != std::string::npos) {
        endereco_porta = texto.substr(0, arroba);
        const std::string caminho = "/var/run/netns/" + texto.substr(arroba + 1);
        rota.ns = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
        if (rota.ns < 0) {
            std::perror(caminho.c_str());
            std::exit(2);
        }
    }
    const auto dois_pontos = endereco_porta.rfind(':');
    if (dois_pontos == std::string::npos) {
        std::fprintf(stderr, "bench_tcp: bad route %s\n", texto.c_str());
        std::exit(2);
    }
    rota.destino = endereco(endereco_porta.substr(0, dois_pontos).c_str(),
                            endereco_porta.substr(dois_pontos + 1).c_str());
    return rota;
}

int segurar(const sockaddr_in& destino, int n) {
    std::vector<int> abertas;
    for (int i = 0; i < n; ++i) {
        const int fd = conectar(destino);
        if (fd < 0) continue;
        if (!ecoDeUmByte(fd)) {
            ::close(fd);
            continue;
        }
        abertas.push_back(fd);
    }
    std::printf("abertas %zu\n", abertas.size());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : abertas) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string modo = argc > 1 ? argv[1] : "";
    if (modo == "eco" && argc == 4) return eco(endereco(argv[2], argv[3]));
    if (modo == "conexoes" && argc == 5) {
        std::vector<Rota> rota(1);
        rota[0].destino = endereco(argv[2], argv[3]);
        return conexoes(rota, std::atoi(argv[4]));
    }
    if (modo == "alternadas" && argc >= 4) {
        std::vector<Rota> rotas;
        for (int i = 3; i < argc; ++i) rotas.push_back(rotaDe(argv[i]));
        return conexoes(rotas, std::atoi(argv[2]));
    }
    if (modo == "segurar" && argc == 5)
        return segurar(endereco(argv[2], argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_tcp eco|conexoes|segurar <address> <port> [n]\n"
                 "       bench_tcp alternadas <n> <address>:<port>[@<netns>]...\n");
    return 2;
}
