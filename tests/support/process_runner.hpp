#pragma once

// Starts a program as a child process with pipes on its standard input,
// output and error, for tests that drive the built executable.
//
//   quro::test::ProcessRunner p(quro::test::programaSobTeste(), {"--versao"});
//   auto line = p.readLine(std::chrono::seconds(30));   // "quro-tunel 1.0.0"
//   auto status = p.wait(std::chrono::seconds(30));     // 0
//
// Every wait is bounded by the caller's timeout; none is an assertion on speed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quro::test {

/// The words of a command line: the program, then arguments that precede the
/// test's own.
struct Comando {
    std::vector<std::string> palavras;
};

/// The command that starts the program under test: the words of the
/// environment variable QURO_PROGRAMA, split at spaces, when it is set (for
/// example "/usr/lib/wine/wine64 /path/quro-tunel.exe" to check the Windows
/// build under Wine with the same tests), otherwise the program of this build.
inline Comando programaSobTeste() {
    Comando comando;
    const char* texto = std::getenv("QURO_PROGRAMA");
    std::string_view resto = texto != nullptr && *texto != '\0' ? texto : QURO_TUNEL_PATH;
    while (!resto.empty()) {
        const auto fim = std::min(resto.find(' '), resto.size());
        if (fim > 0) comando.palavras.emplace_back(resto.substr(0, fim));
        resto.remove_prefix(std::min(fim + 1, resto.size()));
    }
    return comando;
}

class ProcessRunner {
  public:
    using Clock = std::chrono::steady_clock;

    /// Starts `comando` with `args` after its own words (see the constructor below).
    explicit ProcessRunner(const Comando& comando, std::vector<std::string> args = {},
                           std::vector<std::string> env = {})
        : ProcessRunner(comando.palavras.at(0), withLeadingWords(comando, std::move(args)),
                        std::move(env)) {
        through_loader_ = comando.palavras.size() > 1;
    }

    /// Starts `path` with `args` (argv[0] is `path`) and the current
    /// environment, with each "NAME=value" of `env` added or replaced.
    /// Throws std::runtime_error if the program cannot be started.
    explicit ProcessRunner(const std::string& path, std::vector<std::string> args = {},
                           std::vector<std::string> env = {}) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that exits must not kill the test
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

        std::vector<std::string> argv_text{path};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text = mergedEnvironment(env);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child starts with SIGPIPE at its default action, as under a
        // parent that does not ignore it, whatever this test process does.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t default_signals;
        sigemptyset(&default_signals);
        sigaddset(&default_signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &default_signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        int rc =
            ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            closeAll();
            throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
        }
    }

    ~ProcessRunner() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
        }
        closeAll();
    }

    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    pid_t pid() const { return pid_; }

    /// Writes all of `data` to the child's standard input; false once the
    /// pipe is closed or broken.
    bool write(std::string_view data) {
        while (!data.empty()) {
            if (stdin_ < 0) return false;
            ssize_t n = ::write(stdin_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void closeStdin() { closeFd(stdin_); }

    /// Closes the reading end of the child's standard output, so that its
    /// writes fail from then on.
    void closeStdout() {
        closeFd(stdout_);
        stdout_ended_ = true;
        out_buffer_.clear();
    }

    /// Waits until the child has taken every byte written to its standard
    /// input and its main thread is blocked reading standard input again:
    /// a way to know, without guessing a delay, that a line was read and
    /// did not end the process. False if the child exits or the timeout passes.
    /// A program started through a loader (Wine) reads its input in ways this
    /// cannot see: there it is enough that the input was drained and the
    /// process is still running a moment later.
    bool waitUntilWaitingForInput(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        if (through_loader_) {
            while (Clock::now() < deadline) {
                int pending = 0;
                if (stdin_ >= 0 && ::ioctl(stdin_, FIONREAD, &pending) == 0 && pending == 0)
                    return !wait(std::chrono::milliseconds(500));
                if (wait(std::chrono::milliseconds(10))) return false;
            }
            return false;
        }
        std::string reading = std::to_string(SYS_read) + " 0x0 ";
        std::string path =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
        while (Clock::now() < deadline) {
            if (wait(std::chrono::milliseconds(0))) return false;
            int pending = 0;
            if (stdin_ >= 0 && ::ioctl(stdin_, FIONREAD, &pending) == 0 && pending == 0) {
                std::ifstream file(path);
                std::string state;
                std::getline(file, state);
                if (state.starts_with(reading)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// The next line of standard output without its "\n"; nothing when the
    /// timeout passes first or the output ends (see stdoutEnded()). A last
    /// line without "\n" is returned once the output ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            std::size_t newline = out_buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = out_buffer_.substr(0, newline);
                out_buffer_.erase(0, newline + 1);
                return line;
            }
            if (stdout_ended_) {
                if (out_buffer_.empty()) return std::nullopt;
                return std::exchange(out_buffer_, {});
            }
            if (!fill(stdout_, out_buffer_, stdout_ended_, deadline)) return std::nullopt;
        }
    }

    bool stdoutEnded() const { return stdout_ended_ && out_buffer_.empty(); }

    /// The exit status (128 + signal number after a signal), or nothing when
    /// the child is still running at the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            pid_t r = ::waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (r < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    void kill(int signal = SIGKILL) {
        if (pid_ > 0 && !status_) ::kill(pid_, signal);
    }

    /// Everything the child wrote to standard error, read until it is closed
    /// (call after the child exited) or until the timeout.
    std::string stderrText(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + timeout;
        while (!stderr_ended_ && fill(stderr_, err_buffer_, stderr_ended_, deadline)) {
        }
        return err_buffer_;
    }

  private:
    static std::vector<std::string> withLeadingWords(const Comando& comando,
                                                     std::vector<std::string> args) {
        std::vector<std::string> all(comando.palavras.begin() + 1, comando.palavras.end());
        all.insert(all.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
        return all;
    }

    static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
        std::vector<std::string> merged;
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            std::string_view name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& x : extra) {
                if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
            }
            if (!replaced) merged.emplace_back(entry);
        }
        merged.insert(merged.end(), extra.begin(), extra.end());
        return merged;
    }

    /// Reads what is available from `fd` into `buffer`; false at the deadline.
    static bool fill(int fd, std::string& buffer, bool& ended, Clock::time_point deadline) {
        if (fd < 0) {
            ended = true;
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            ended = true;
            return true;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void closeAll() {
        closeFd(stdin_);
        closeFd(stdout_);
        closeFd(stderr_);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    bool stdout_ended_ = false;
    bool stderr_ended_ = false;
    bool through_loader_ = false;
    std::optional<int> status_;
};

}  // namespace quro::test
