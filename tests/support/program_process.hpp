#pragma once

// The program under test started as a child process of the test, with pipes
// on its standard streams (see testkit/child_process.hpp).
//
//   auto p = quro::test::start_program(quro::test::program_command(), {"--versao"});
//   auto line = p->read_line(std::chrono::seconds(30));   // "quro-tunel 1.0.0"
//   auto status = p->wait(std::chrono::seconds(30));      // 0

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

/// Starts `command` with `args` after its own words and each "NAME=value" of
/// `env` added to the environment or replacing its entry. A command of more
/// than one word starts the program through a loader (Wine, a shell), whose
/// reads of standard input cannot be watched. Throws std::runtime_error if
/// the program cannot be started.
inline std::unique_ptr<testkit::ChildProcess> start_program(const std::vector<std::string>& command,
                                                            std::vector<std::string> args = {},
                                                            std::vector<std::string> env = {}) {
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
