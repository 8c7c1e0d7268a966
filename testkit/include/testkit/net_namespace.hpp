#pragma once

// Network namespaces, the veth pairs that join them and the addresses they
// carry. Every test network lives inside namespaces its test made, never in
// the root namespace, so two test processes running at once cannot meet on
// an address; namespaces are named prefix-pid-counter, so they cannot meet on
// a name either. Everything is removed on destruction. Linux only.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/unique_fd.hpp"

namespace testkit {

/// A number unique within this process, for names and address blocks.
inline unsigned next_unique() {
    static std::atomic<unsigned> counter{0};
    return counter.fetch_add(1);
}

/// Test networks take their addresses from 198.18.0.0/15, the block kept for
/// benchmarking networks and never routed: 198.18.0.0/16 inside tunnels and
/// on TUN links, 198.19.0.0/16 on veth links. `n` picks one /24 of either
/// (a veth link takes the first /30 of its /24). The result is the first three
/// octets and a dot: "198.18.7.".
inline std::string tunnel_block(unsigned n) {
    return "198.18." + std::to_string(n % 250) + ".";
}
inline std::string link_block(unsigned n) {
    return "198.19." + std::to_string(n % 250) + ".";
}

/// An address of the test range that no block above holds.
inline constexpr const char* kUnusedAddress = "198.18.255.7";

/// A network namespace of our own, with its loopback up. Deleted, after
/// killing whatever still runs in it, on destruction.
class NetNamespace {
  public:
    static std::expected<std::unique_ptr<NetNamespace>, std::string> create(
        std::string_view prefix = "qtk") {
        remove_stale(prefix);
        std::string name = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_unique());
        if (const auto added = run_command({"ip", "netns", "add", name}); !added.ok()) {
            return std::unexpected("ip netns add " + name +
                                   " failed (root needed): " + added.output);
        }
        auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name));
        ns->fd_ = UniqueFd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns->fd_.valid()) return std::unexpected("cannot open the namespace " + name);
        if (!ns->ip({"link", "set", "lo", "up"})) return std::unexpected("loopback stays down");
        return ns;
    }

    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace() {
        fd_.reset();
        kill_all_inside(name_);
        run_command({"ip", "netns", "del", name_});
    }

    const std::string& name() const { return name_; }

    /// The argument list that runs `argv` inside the namespace.
    std::vector<std::string> exec_argv(std::vector<std::string> argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", name_};
        full.insert(full.end(), std::make_move_iterator(argv.begin()),
                    std::make_move_iterator(argv.end()));
        return full;
    }

    /// Runs a command inside the namespace, to its end.
    CommandResult exec(std::vector<std::string> argv, std::string_view input = {}) const {
        return run_command(exec_argv(std::move(argv)), input);
    }

    /// `ip -n <name> args...`; true when it succeeds.
    bool ip(std::initializer_list<std::string> args) const {
        std::vector<std::string> all{"ip", "-n", name_};
        all.insert(all.end(), args.begin(), args.end());
        return run_command(std::move(all)).ok();
    }

    /// Runs `f` on a short-lived thread that entered the namespace, and
    /// returns its result: sockets and devices made there belong to the
    /// namespace for good. A namespace this process made and holds can always
    /// be entered; if it cannot, the test process stops here.
    template <class F>
    auto run_inside(F&& f) const -> std::invoke_result_t<F> {
        using Result = std::invoke_result_t<F>;
        std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
        bool entered = false;
        std::jthread([&] {
            entered = ::setns(fd_.get(), CLONE_NEWNET) == 0;
            if (!entered) return;
            if constexpr (std::is_void_v<Result>) {
                f();
                result.emplace(0);
            } else {
                result.emplace(f());
            }
        }).join();
        if (!entered) {
            std::fprintf(stderr, "cannot enter the network namespace %s\n", name_.c_str());
            std::abort();
        }
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

    /// A socket of the namespace (close-on-exec).
    UniqueFd socket(int domain, int type, int protocol = 0) const {
        return UniqueFd(
            run_inside([&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }));
    }

    /// The calling thread inside a namespace until this is destroyed; the
    /// threads, sockets and child processes it makes meanwhile are born there.
    class Entered {
      public:
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        ~Entered() {
            if (::setns(home_.get(), CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "cannot return to this thread's network namespace\n");
                std::abort();
            }
        }

      private:
        friend class NetNamespace;
        explicit Entered(UniqueFd home) : home_(std::move(home)) {}
        UniqueFd home_;
    };

    /// Moves the calling thread into the namespace (see Entered).
    std::expected<std::unique_ptr<Entered>, std::string> enter() const {
        UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!home.valid()) return std::unexpected("cannot open this thread's network namespace");
        if (::setns(fd_.get(), CLONE_NEWNET) != 0)
            return std::unexpected("cannot enter the network namespace " + name_);
        return std::unique_ptr<Entered>(new Entered(std::move(home)));
    }

  private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}

    static void kill_all_inside(const std::string& name) {
        const auto pids = run_command({"ip", "netns", "pids", name});
        if (!pids.ok()) return;
        std::istringstream lines(pids.output);
        long pid = 0;
        while (lines >> pid) {
            if (pid > 1 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    /// Deletes namespaces "<prefix>-<pid>-<n>" left by a test process that
    /// died before it could remove them.
    static void remove_stale(std::string_view prefix) {
        const auto listed = run_command({"ip", "netns", "list"});
        std::istringstream lines(listed.output);
        std::string line;
        const std::string head = std::string(prefix) + "-";
        while (std::getline(lines, line)) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind(head, 0) != 0) continue;
            const auto dash = name.find('-', head.size());
            if (dash == std::string::npos) continue;
            const std::string pid_text = name.substr(head.size(), dash - head.size());
            if (pid_text.empty() || pid_text.size() > 9 ||
                pid_text.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const auto pid = static_cast<pid_t>(std::stol(pid_text));
            if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
            kill_all_inside(name);
            run_command({"ip", "netns", "del", name});
        }
    }

    std::string name_;
    UniqueFd fd_;
};

/// A veth pair between two namespaces, addressed from a /30 of `link_block`:
/// the first namespace's end .1, the second's .2. The pair goes away with
/// either namespace.
class VethLink {
  public:
    static std::expected<VethLink, std::string> create(const NetNamespace& first,
                                                       const NetNamespace& second) {
        const unsigned n = next_unique();
        const std::string block = link_block(n);
        VethLink link("qv" + std::to_string(n) + "a", "qv" + std::to_string(n) + "b", block + "1",
                      block + "2");
        if (!first.ip({"link", "add", link.first_if_, "type", "veth", "peer", "name",
                       link.second_if_, "netns", second.name()})) {
            return std::unexpected("cannot create the veth pair " + link.first_if_);
        }
        if (!first.ip({"addr", "add", link.first_ip_ + "/30", "dev", link.first_if_}) ||
            !first.ip({"link", "set", link.first_if_, "up"}) ||
            !second.ip({"addr", "add", link.second_ip_ + "/30", "dev", link.second_if_}) ||
            !second.ip({"link", "set", link.second_if_, "up"})) {
            return std::unexpected("cannot bring up the veth pair " + link.first_if_);
        }
        return link;
    }

    const std::string& first_ip() const { return first_ip_; }
    const std::string& second_ip() const { return second_ip_; }
    const std::string& first_if() const { return first_if_; }
    const std::string& second_if() const { return second_if_; }

  private:
    VethLink(std::string first_if, std::string second_if, std::string first_ip,
             std::string second_ip)
        : first_if_(std::move(first_if)),
          second_if_(std::move(second_if)),
          first_ip_(std::move(first_ip)),
          second_ip_(std::move(second_ip)) {}

    std::string first_if_;
    std::string second_if_;
    std::string first_ip_;
    std::string second_ip_;
};

}  // namespace testkit
