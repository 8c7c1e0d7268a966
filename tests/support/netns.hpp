#pragma once
// Test kit: child processes, network namespaces and veth pairs. Everything is
// named uniquely per process (prefix, pid, counter) and removed on destruction.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

extern char** environ;

namespace quro::testkit {

struct CommandResult {
    int status = -1;     ///< exit status, or -1 if it could not run or was killed
    std::string output;  ///< standard output and standard error together
    bool ok() const { return status == 0; }
};

namespace detail {

inline std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (auto& a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

inline std::atomic<unsigned>& name_counter() {
    static std::atomic<unsigned> counter{0};
    return counter;
}

}  // namespace detail

/// A number unique within this process, for names and address blocks.
inline unsigned next_unique() {
    return detail::name_counter().fetch_add(1);
}

/// Runs a program (no shell), feeding `input` to its standard input, and
/// collects its output.
inline CommandResult run_command(std::vector<std::string> argv, std::string_view input = {}) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    auto args = detail::c_argv(argv);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    CommandResult result;
    if (spawned == 0) {
        std::size_t written = 0;
        while (written < input.size()) {
            const auto n = ::write(in_pipe[1], input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(in_pipe[1]);
    char buffer[4096];
    for (;;) {
        const auto n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    if (spawned != 0) {
        result.output = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = detail::exit_status(status);
    return result;
}

/// A program running in the background, its output going to a file. Stopped
/// (SIGTERM, then SIGKILL if it lingers) and reaped on destruction.
class ChildProcess {
  public:
    /// The child is also sent SIGTERM if the thread that spawned it ends, so a
    /// test killed from outside leaves nothing running: spawn from a thread
    /// that outlives the child (the test's own).
    static std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv,
                                               const std::string& log_path,
                                               const std::vector<std::string>& extra_env = {}) {
        auto env = detail::environment_with(extra_env);
        auto envp = detail::c_argv(env);
        auto args = detail::c_argv(argv);
        const int log_fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) return nullptr;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
                ::dup2(log_fd, 2) < 0)
                ::_exit(127);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(log_fd);
        if (pid < 0) return nullptr;
        return std::make_unique<ChildProcess>(pid);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    pid_t pid() const { return pid_; }

    /// True while the process has not exited.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    explicit ChildProcess(pid_t pid) : pid_(pid) {}

  private:
    pid_t pid_;
};

/// Waits, polling, until `ready` holds or `limit` passes; returns the last answer.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

/// A private temporary directory, removed with its contents on destruction.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quro-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    std::string write(const std::string& name, std::string_view content) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::trunc);
        out << content;
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return file.string();
    }

  private:
    std::filesystem::path path_;
};

/// A network namespace of our own, with its loopback up. Deleted (after
/// killing whatever still runs in it) on destruction.
class Netns {
  public:
    /// nullptr if the namespace cannot be made (not root, no `ip`).
    static std::unique_ptr<Netns> create(std::string_view prefix = "quro") {
        remove_stale(prefix);
        std::string name = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_unique());
        if (!run_command({"ip", "netns", "add", name}).ok()) return nullptr;
        auto ns = std::make_unique<Netns>(std::move(name));
        if (!ns->exec({"ip", "link", "set", "lo", "up"}).ok()) return nullptr;
        return ns;
    }

    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    ~Netns() {
        kill_all_inside(name_);
        run_command({"ip", "netns", "del", name_});
    }

    const std::string& name() const { return name_; }

    /// Runs a program inside the namespace.
    CommandResult exec(std::vector<std::string> argv, std::string_view input = {}) const {
        std::vector<std::string> full{"ip", "netns", "exec", name_};
        full.insert(full.end(), std::make_move_iterator(argv.begin()),
                    std::make_move_iterator(argv.end()));
        return run_command(std::move(full), input);
    }

    /// The argument list that runs `argv` inside the namespace.
    std::vector<std::string> exec_argv(std::vector<std::string> argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", name_};
        full.insert(full.end(), std::make_move_iterator(argv.begin()),
                    std::make_move_iterator(argv.end()));
        return full;
    }

    /// Runs `f` on a thread that has entered the namespace, and returns its
    /// result. Sockets made there belong to the namespace for their lifetime.
    template <class F>
    auto run_inside(F&& f) const -> std::invoke_result_t<F> {
        using Result = std::invoke_result_t<F>;
        std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
        bool entered = false;
        {
            std::jthread worker([&] {
                const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return;
                entered = ::setns(fd, CLONE_NEWNET) == 0;
                ::close(fd);
                if (!entered) return;
                if constexpr (std::is_void_v<Result>) {
                    f();
                    result.emplace(0);
                } else {
                    result.emplace(f());
                }
            });
        }
        if (!entered) {
            std::fprintf(stderr, "cannot enter network namespace %s\n", name_.c_str());
            std::abort();
        }
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

    explicit Netns(std::string name) : name_(std::move(name)) {}

  private:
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
};

/// Dotted text of an IPv4 address.
inline std::string ipv4_text(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
           std::to_string(d);
}

/// A veth pair between the root namespace and `ns`, each end addressed from a
/// private /30 picked for this process and this pair: root end .1, namespace
/// end .2. The pair goes away with the namespace or on destruction.
class Veth {
  public:
    static std::unique_ptr<Veth> create(const Netns& ns) {
        const unsigned pid = static_cast<unsigned>(::getpid());
        for (int attempt = 0; attempt < 64; ++attempt) {
            const unsigned n = next_unique();
            const auto second = static_cast<std::uint8_t>(200 + pid % 50);
            const auto third = static_cast<std::uint8_t>(n % 64);
            const std::uint8_t base = 0;
            const std::string prefix = ipv4_text(10, second, third, base) + "/30";
            // Skip a block some other test already uses in the root namespace.
            if (!run_command({"ip", "-4", "-o", "addr", "show", "to", prefix}).output.empty())
                continue;
            const std::string stem =
                "qv" + std::to_string(pid % 1'000'000) + "x" + std::to_string(n % 1000);
            auto veth =
                std::make_unique<Veth>(stem + "a", stem + "b", ipv4_text(10, second, third, 1),
                                       ipv4_text(10, second, third, 2));
            if (!run_command({"ip", "link", "add", veth->root_if_, "type", "veth", "peer", "name",
                              veth->ns_if_, "netns", ns.name()})
                     .ok()) {
                veth->root_if_.clear();
                return nullptr;
            }
            const bool ok =
                run_command({"ip", "addr", "add", veth->root_ip_ + "/30", "dev", veth->root_if_})
                    .ok() &&
                run_command({"ip", "link", "set", veth->root_if_, "up"}).ok() &&
                ns.exec({"ip", "addr", "add", veth->ns_ip_ + "/30", "dev", veth->ns_if_}).ok() &&
                ns.exec({"ip", "link", "set", veth->ns_if_, "up"}).ok();
            if (!ok) return nullptr;
            return veth;
        }
        return nullptr;
    }

    Veth(const Veth&) = delete;
    Veth& operator=(const Veth&) = delete;
    ~Veth() {
        if (!root_if_.empty()) run_command({"ip", "link", "del", root_if_});
    }

    const std::string& root_ip() const { return root_ip_; }
    const std::string& ns_ip() const { return ns_ip_; }
    const std::string& root_if() const { return root_if_; }
    const std::string& ns_if() const { return ns_if_; }

    Veth(std::string root_if, std::string ns_if, std::string root_ip, std::string ns_ip)
        : root_if_(std::move(root_if)),
          ns_if_(std::move(ns_if)),
          root_ip_(std::move(root_ip)),
          ns_ip_(std::move(ns_ip)) {}

  private:
    std::string root_if_;
    std::string ns_if_;
    std::string root_ip_;
    std::string ns_ip_;
};

}  // namespace quro::testkit
