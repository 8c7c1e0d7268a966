// Small TCP helper for the tunnel bench script.
//
//   bench_tcp echo <address> <port>         echo server, one thread, epoll;
//                                           prints "ready" once listening
//   bench_tcp connections <address> <port> <n>
//                                           n times: connect, send 1 byte, read
//                                           it back, close; prints the median
//                                           and 99th percentile in ms
//   bench_tcp alternating <n> <address>:<port>[@<netns>]...
//                                           n rounds of one such connection per
//                                           route in turn (a route may be in a
//                                           named network namespace); prints a
//                                           line as above per route, in order
//   bench_tcp hold <address> <port> <n>     opens n connections, checks each
//                                           with a 1-byte echo, prints
//                                           "open <k>", holds them until
//                                           standard input ends

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "bench_tcp: bad address %s\n", ip);
        std::exit(2);
    }
    return a;
}

int echo(const sockaddr_in& local) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("bench_tcp echo");
        return 1;
    }
    const int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = listener}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event fresh{EPOLLIN, {.fd = c}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &fresh);
                }
                continue;
            }
            const auto got = ::read(fd, buffer.data(), buffer.size());
            // Small echoes only: a full send buffer just drops the rest.
            if (got <= 0 ||
                ::send(fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) {
                ::close(fd);
            }
        }
    }
}

/// A TCP socket, made in network namespace `ns` (an open /var/run/netns file)
/// when it is not -1; the thread goes back to its own namespace after.
int new_socket(int ns = -1) {
    static const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ns >= 0 && ::setns(own, CLONE_NEWNET) != 0) {
        std::perror("bench_tcp: setns back");
        std::exit(2);
    }
    return fd;
}

/// Connects `fd` (closed on failure); the socket or -1.
int connect_to(int fd, const sockaddr_in& destination) {
    if (fd < 0) return -1;
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_to(const sockaddr_in& destination) {
    return connect_to(new_socket(), destination);
}

bool echo_one_byte(int fd) {
    char c = 'q';
    return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'q';
}

/// One route for set-up timing: where to connect, from which namespace.
struct Route {
    sockaddr_in destination{};
    int ns = -1;
    std::vector<double> times;
    int failures = 0;
};

/// n rounds; in each, one connection per route in turn: connect, send 1 byte,
/// read it back, close. The socket is made before the clock starts. Prints a
/// line per route, in order.
int connections(std::vector<Route>& routes, int n) {
    for (int i = 0; i < n; ++i) {
        for (Route& route : routes) {
            const int fresh = new_socket(route.ns);
            const auto start = std::chrono::steady_clock::now();
            const int fd = connect_to(fresh, route.destination);
            const bool ok = fd >= 0 && echo_one_byte(fd);
            const auto end = std::chrono::steady_clock::now();
            if (fd >= 0) ::close(fd);
            if (!ok) {
                ++route.failures;
                continue;
            }
            route.times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    int result = 0;
    for (Route& route : routes) {
        auto& times = route.times;
        if (times.empty()) {
            std::printf("failed %d\n", route.failures);
            result = 1;
            continue;
        }
        std::sort(times.begin(), times.end());
        const auto p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        std::printf("median_ms %.3f p99_ms %.3f failed %d\n", times[times.size() / 2], p99,
                    route.failures);
    }
    return result;
}

/// "<address>:<port>" or "<address>:<port>@<network namespace name>".
Route route_of(const std::string& text) {
    Route route;
    std::string address_port = text;
    if (const auto at = text.find('@'); at != std::string::npos) {
        address_port = text.substr(0, at);
        const std::string path = "/var/run/netns/" + text.substr(at + 1);
        route.ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (route.ns < 0) {
            std::perror(path.c_str());
            std::exit(2);
        }
    }
    const auto colon = address_port.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "bench_tcp: bad route %s\n", text.c_str());
        std::exit(2);
    }
    route.destination =
        address(address_port.substr(0, colon).c_str(), address_port.substr(colon + 1).c_str());
    return route;
}

int hold(const sockaddr_in& destination, int n) {
    std::vector<int> open_fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_to(destination);
        if (fd < 0) continue;
        if (!echo_one_byte(fd)) {
            ::close(fd);
            continue;
        }
        open_fds.push_back(fd);
    }
    std::printf("open %zu\n", open_fds.size());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : open_fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && argc == 4) return echo(address(argv[2], argv[3]));
    if (mode == "connections" && argc == 5) {
        std::vector<Route> route(1);
        route[0].destination = address(argv[2], argv[3]);
        return connections(route, std::atoi(argv[4]));
    }
    if (mode == "alternating" && argc >= 4) {
        std::vector<Route> routes;
        for (int i = 3; i < argc; ++i) routes.push_back(route_of(argv[i]));
        return connections(routes, std::atoi(argv[2]));
    }
    if (mode == "hold" && argc == 5) return hold(address(argv[2], argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_tcp echo|connections|hold <address> <port> [n]\n"
                 "       bench_tcp alternating <n> <address>:<port>[@<netns>]...\n");
    return 2;
}
