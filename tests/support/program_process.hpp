#pragma once

// The program under test started as a child process of the test, with pipes
// on its standard streams (see testkit/child_process.hpp).
//
//   auto p = quro::test::start_program(quro::test::program_command(), {"--versao"});
//   auto line = p->read_line(std::chrono::seconds(30));   // "quro-tunel 1.0.0"
//   auto status = p->wait(std::chrono::seconds(30));      // 0

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/child_process.hpp"

namespace quro::test {

/// The words of the command that starts the program under test: those of the
/// environment variable QURO_PROGRAMA, split at spaces, when it is set (for
/// example "/usr/lib/wine/wine64 /path/quro-tunel.exe" to check the Windows
/// build under Wine with the same tests), otherwise the program of this build.
inline std::vector<std::string> program_command() {
    std::vector<std::string> words;
    const char* text = std::getenv("QURO_PROGRAMA");
    std::string_view rest = text != nullptr && *text != '\0' ? text : QURO_TUNEL_PATH;
    while (!rest.empty()) {
        const auto end = std::min(rest.find(' '), rest.size());
        if (end > 0) words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return words;
}

/// Under Wine the server process, not the program, makes the program's
/// sockets, in the server's own network namespace. When the calling thread
/// is in another one (the end-to-end tests' client namespace), the server of
/// the prefix is restarted from there first. QURO_WINESERVER names the
/// server; unset, nothing happens. The first server is taken to run in the
/// namespace of process 1, where the test script starts it.
inline void keep_wineserver_in_this_network_namespace() {
    const char* server = std::getenv("QURO_WINESERVER");
    if (server == nullptr || *server == '\0') return;
    static ino_t server_namespace = [] {
        struct stat first {};
        return ::stat("/proc/1/ns/net", &first) == 0 ? first.st_ino : ino_t{0};
    }();
    struct stat here {};
    if (::stat("/proc/thread-self/ns/net", &here) != 0 || here.st_ino == server_namespace) return;
    // Quiet, so the daemon keeps none of the runner's pipes open.
    const std::string s = server;
    const auto restarted = testkit::run_command(
        {"sh", "-c", s + " -k; " + s + " -w; " + s + " -p </dev/null >/dev/null 2>&1"});
    if (!restarted.ok()) throw std::runtime_error("wineserver restart: " + restarted.output);
    server_namespace = here.st_ino;
}

/// Starts `command` with `args` after its own words and each "NAME=value" of
/// `env` added to the environment or replacing its entry. A command of more
/// than one word starts the program through a loader (Wine, a shell), whose
/// reads of standard input cannot be watched. Throws std::runtime_error if
/// the program cannot be started.
inline std::unique_ptr<testkit::ChildProcess> start_program(const std::vector<std::string>& command,
                                                            std::vector<std::string> args = {},
                                                            std::vector<std::string> env = {}) {
    keep_wineserver_in_this_network_namespace();
    testkit::Launch launch;
    launch.argv = command;
    launch.argv.insert(launch.argv.end(), std::make_move_iterator(args.begin()),
                       std::make_move_iterator(args.end()));
    launch.env = std::move(env);
    launch.through_loader = command.size() > 1;
    auto child = testkit::ChildProcess::start(std::move(launch));
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

}  // namespace quro::test
