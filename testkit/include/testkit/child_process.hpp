#pragma once

// The one way the tests start programs: a child process with pipes on its
// standard streams (or its output appended to a log file), stopped and reaped
// on destruction. `run_command` runs a short command to its end.
//
//   testkit::Launch launch;
//   launch.argv = {"/path/quro-tunel", "--versao"};
//   auto child = testkit::ChildProcess::start(std::move(launch));
//   auto line = (*child)->read_line(std::chrono::seconds(30));
//   auto status = (*child)->wait(std::chrono::seconds(30));
//
// Every wait is bounded by the caller's timeout; none is an assertion on speed.
// Linux only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/unique_fd.hpp"

extern char** environ;

namespace testkit {

/// What a child process is given and how it ends.
struct Launch {
    /// The program and its arguments; a program name without '/' is looked up in PATH.
    std::vector<std::string> argv;
    /// "NAME=value" entries added to this process's environment, or replacing its own.
    std::vector<std::string> env;
    /// Standard output and error appended to this file, standard input empty;
    /// without it, the three are pipes this process holds.
    std::optional<std::string> log_path;
    /// With pipes: standard error goes into the standard output pipe.
    bool merge_stderr = false;
    /// The child is sent SIGTERM when the thread that started it ends, so a
    /// test killed from outside leaves nothing running: start it from a thread
    /// that outlives it (the test's own).
    bool end_with_starting_thread = false;
    /// On destruction SIGTERM comes first, SIGKILL only if the child lingers;
    /// otherwise SIGKILL at once.
    bool terminate_first = false;
    /// The program is started by a loader (Wine), so its own system calls
    /// cannot be watched (see wait_until_waiting_for_input).
    bool through_loader = false;
};

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    /// The running child, or why it could not be started.
    static std::expected<std::unique_ptr<ChildProcess>, std::string> start(Launch launch) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that exits must not kill the test
        if (launch.argv.empty()) return std::unexpected("no program to run");
        auto child = std::unique_ptr<ChildProcess>(new ChildProcess(launch));
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        int report[2] = {-1, -1};  // the exec's errno, or nothing once it succeeded
        int log_fd = -1;
        const auto fail = [&](std::string why) {
            for (int fd :
                 {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1], log_fd}) {
                if (fd >= 0) ::close(fd);
            }
            return std::unexpected(std::move(why) + ": " + std::strerror(errno));
        };
        if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe2");
        if (launch.log_path) {
            log_fd =
                ::open(launch.log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log_fd < 0) return fail("open " + *launch.log_path);
        } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
                   (!launch.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
            return fail("pipe2");
        }

        auto args_text = launch.argv;
        auto env_text = merged_environment(launch.env);
        const auto args = c_strings(args_text);
        const auto envp = c_strings(env_text);
        const int child_in = launch.log_path ? -1 : in[0];
        const int child_out = launch.log_path ? log_fd : out[1];
        const int child_err = launch.log_path || launch.merge_stderr ? child_out : err[1];
        const bool end_with_thread = launch.end_with_starting_thread;
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid < 0) return fail("fork");
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            if (end_with_thread) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent) ::_exit(127);
            }
            // The child starts with SIGPIPE at its default action, as under a
            // parent that does not ignore it, whatever this test process does.
            struct sigaction initial {};
            initial.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &initial, nullptr);
            const int stdin_fd = child_in >= 0 ? child_in : ::open("/dev/null", O_RDONLY);
            if (stdin_fd < 0 || ::dup2(stdin_fd, STDIN_FILENO) < 0 ||
                ::dup2(child_out, STDOUT_FILENO) < 0 || ::dup2(child_err, STDERR_FILENO) < 0) {
                const int error = errno;
                [[maybe_unused]] auto w = ::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
            ::execvpe(args[0], args.data(), envp.data());
            const int error = errno;
            [[maybe_unused]] auto w = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        child->pid_ = pid;
        for (int* fd : {&in[0], &out[1], &err[1], &report[1], &log_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        child->stdin_ = UniqueFd(in[1]);
        child->stdout_ = UniqueFd(out[0]);
        child->stderr_ = UniqueFd(err[0]);
        child->stdout_ended_ = !child->stdout_.valid();
        child->stderr_ended_ = !child->stderr_.valid();
        int error = 0;
        ssize_t got = 0;
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        if (got == sizeof error) {
            child->wait();
            errno = error;
            return std::unexpected("cannot run " + launch.argv[0] + ": " + std::strerror(error));
        }
        return child;
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    pid_t pid() const { return pid_; }

    /// True while the child has not exited.
    bool running() { return !wait(std::chrono::milliseconds(0)); }

    /// Ends the child (SIGTERM first when the launch asked for it) and reaps it.
    void stop() {
        if (pid_ <= 0 || status_) return;
        if (terminate_first_) {
            ::kill(pid_, SIGTERM);
            if (wait(std::chrono::seconds(5))) return;
        }
        ::kill(pid_, SIGKILL);
        wait();
    }

    /// Writes all of `data` to the child's standard input; false once the
    /// pipe is closed or broken.
    bool write(std::string_view data) {
        while (!data.empty()) {
            if (!stdin_.valid()) return false;
            const ssize_t n = ::write(stdin_.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void close_stdin() { stdin_.reset(); }

    /// Closes the reading end of the child's standard output, so that its
    /// writes fail from then on.
    void close_stdout() {
        stdout_.reset();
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
    bool wait_until_waiting_for_input(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        if (through_loader_) {
            while (Clock::now() < deadline) {
                if (input_drained()) return !wait(std::chrono::milliseconds(500));
                if (wait(std::chrono::milliseconds(10))) return false;
            }
            return false;
        }
        const std::string reading = std::to_string(SYS_read) + " 0x0 ";
        const std::string path =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
        while (Clock::now() < deadline) {
            if (wait(std::chrono::milliseconds(0))) return false;
            if (input_drained()) {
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
    /// timeout passes first or the output ends (see stdout_ended()). A last
    /// line without "\n" is returned once the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const std::size_t newline = out_buffer_.find('\n');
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

    bool stdout_ended() const { return stdout_ended_ && out_buffer_.empty(); }

    /// Sets the capacity of the pipe on the child's standard output (at least
    /// a page; a Windows anonymous pipe made with the default size holds
    /// 4,096 bytes). False if it is not a pipe or the size is refused.
    bool set_stdout_pipe_size(int bytes) {
        return stdout_.valid() && ::fcntl(stdout_.get(), F_SETPIPE_SZ, bytes) >= bytes;
    }

    /// Bytes written to standard output that nobody has read from the pipe yet.
    std::size_t stdout_unread() const {
        int waiting = 0;
        if (!stdout_.valid() || ::ioctl(stdout_.get(), FIONREAD, &waiting) != 0) return 0;
        return static_cast<std::size_t>(waiting);
    }

    /// Everything left on standard output, read until it is closed or until
    /// the timeout.
    std::string stdout_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + timeout;
        while (!stdout_ended_ && fill(stdout_, out_buffer_, stdout_ended_, deadline)) {
        }
        return std::exchange(out_buffer_, {});
    }

    /// Everything the child wrote to standard error, read until it is closed
    /// (call after the child exited) or until the timeout.
    std::string stderr_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + timeout;
        while (!stderr_ended_ && fill(stderr_, err_buffer_, stderr_ended_, deadline)) {
        }
        return err_buffer_;
    }

    /// The exit status (128 + signal number after a signal), or nothing when
    /// the child is still running at the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_ && pid_ > 0) {
            int raw = 0;
            const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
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

    /// The exit status, however long the child takes.
    int wait() {
        while (!status_ && pid_ > 0) {
            int raw = 0;
            const pid_t r = ::waitpid(pid_, &raw, 0);
            if (r == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            if (r < 0 && errno != EINTR) break;
        }
        return status_.value_or(-1);
    }

    void kill(int signal = SIGKILL) {
        if (pid_ > 0 && !status_) ::kill(pid_, signal);
    }

  private:
    explicit ChildProcess(const Launch& launch)
        : terminate_first_(launch.terminate_first), through_loader_(launch.through_loader) {}

    static std::vector<char*> c_strings(std::vector<std::string>& texts) {
        std::vector<char*> out;
        out.reserve(texts.size() + 1);
        for (auto& t : texts) out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    }

    static std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
        std::vector<std::string> merged;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& x : extra) {
                if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
            }
            if (!replaced) merged.emplace_back(entry);
        }
        merged.insert(merged.end(), extra.begin(), extra.end());
        return merged;
    }

    bool input_drained() const {
        int pending = 0;
        return stdin_.valid() && ::ioctl(stdin_.get(), FIONREAD, &pending) == 0 && pending == 0;
    }

    /// Reads what is available from `fd` into `buffer`; false at the deadline.
    static bool fill(const UniqueFd& fd, std::string& buffer, bool& ended,
                     Clock::time_point deadline) {
        if (!fd.valid()) {
            ended = true;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            ended = true;
            return true;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    bool terminate_first_;
    bool through_loader_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::string out_buffer_;
    std::string err_buffer_;
    bool stdout_ended_ = false;
    bool stderr_ended_ = false;
    std::optional<int> status_;
};

/// What a command did: its exit status (-1 if it could not run) and its
/// standard output and error together.
struct CommandResult {
    int status = -1;
    std::string output;
    bool ok() const { return status == 0; }
};

/// Runs a command to its end, `input` on its standard input.
inline CommandResult run_command(std::vector<std::string> argv, std::string_view input = {}) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.merge_stderr = true;
    auto child = ChildProcess::start(std::move(launch));
    if (!child) return {-1, child.error()};
    (*child)->write(input);
    (*child)->close_stdin();
    CommandResult result;
    while (!(*child)->stdout_ended()) result.output += (*child)->stdout_text(std::chrono::hours(1));
    result.status = (*child)->wait();
    return result;
}

}  // namespace testkit
