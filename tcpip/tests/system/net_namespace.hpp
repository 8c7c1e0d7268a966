#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.hpp"

extern char** environ;

namespace tcpip::systest {

/// Runs a program (looked up in PATH) and waits for it; true when it exits 0.
inline bool run_program(std::vector<std::string> owned) {
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A network namespace made for one test, named prefix-pid-counter so tests
/// never meet each other's. Removed on destruction, whatever happened.
class NetNamespace {
  public:
    static std::expected<std::unique_ptr<NetNamespace>, std::string> create(
        const std::string& prefix = "qtcp") {
        static std::atomic<int> counter{0};
        std::string name =
            prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        if (!run_program({"ip", "netns", "add", name})) {
            return std::unexpected("ip netns add " + name + " failed");
        }
        auto ns = std::make_unique<NetNamespace>(Created{}, name);
        ns->fd_ = UniqueFd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns->fd_.valid()) return std::unexpected("cannot open the namespace " + name);
        if (!ns->ip({"link", "set", "lo", "up"})) return std::unexpected("loopback stays down");
        return ns;
    }

    ~NetNamespace() {
        fd_.reset();
        run_program({"ip", "netns", "del", name_});
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }

    /// `ip -n <name> args...`
    bool ip(std::initializer_list<std::string> args) const {
        std::vector<std::string> all{"ip", "-n", name_};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(std::move(all));
    }

    /// Runs `fn` on a short-lived thread that entered the namespace: sockets
    /// and devices it creates belong to the namespace for good. Returns false
    /// when the thread could not enter it.
    bool run_inside(const std::function<void()>& fn) const {
        bool entered = false;
        std::jthread worker([&] {
            if (::setns(fd_.get(), CLONE_NEWNET) != 0) return;
            entered = true;
            fn();
        });
        worker.join();
        return entered;
    }

    /// A socket of the namespace (close-on-exec).
    UniqueFd socket(int domain, int type, int protocol = 0) const {
        int fd = -1;
        run_inside([&] { fd = ::socket(domain, type | SOCK_CLOEXEC, protocol); });
        return UniqueFd(fd);
    }

    /// Only create() makes namespaces; this adopts one it made.
    struct Created {};
    NetNamespace(Created, std::string name) : name_(std::move(name)) {}

  private:
    std::string name_;
    UniqueFd fd_;
};

}  // namespace tcpip::systest
