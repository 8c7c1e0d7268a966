#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wg {

enum class LogLevel { silent = 0, error = 1, verbose = 2 };

/// One log line: level word ("ERROR"/"DEBUG"), ": ", prefix, local
/// "YYYY/MM/DD HH:MM:SS ", the message, and a newline unless it has one.
std::string log_line(std::string_view word, std::string_view prefix, std::string_view message);

/// A two-level line logger. Each sink receives one whole formatted line
/// (ending in "\n") and must write it in one piece.
class Logger {
  public:
    using Sink = std::function<void(std::string_view line)>;

    Logger() = default;
    /// Lines read as `log_line` makes them.
    Logger(LogLevel level, std::string prefix, Sink sink);

    void error(std::string_view message) const;
    void verbose(std::string_view message) const;
    bool verbose_enabled() const { return level_ >= LogLevel::verbose; }

  private:
    void write(std::string_view word, std::string_view message) const;

    LogLevel level_ = LogLevel::silent;
    std::string prefix_;
    Sink sink_;
};

}  // namespace wg
