#include "wg/logger.hpp"

#include <ctime>

#include "local_time.hpp"

namespace wg {

Logger::Logger(LogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::error(std::string_view message) const {
    if (level_ >= LogLevel::error) write("ERROR", message);
}

void Logger::verbose(std::string_view message) const {
    if (level_ >= LogLevel::verbose) write("DEBUG", message);
}

void Logger::write(std::string_view word, std::string_view message) const {
    if (sink_) sink_(log_line(word, prefix_, message));
}

std::string log_line(std::string_view word, std::string_view prefix, std::string_view message) {
    std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    char stamp[32];
    std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(word.size() + 2 + prefix.size() + stamp_len + message.size() + 1);
    line.append(word).append(": ").append(prefix).append(stamp, stamp_len).append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

}  // namespace wg
