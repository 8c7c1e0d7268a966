#include "wg/logger.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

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
    if (!sink_) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(word.size() + 2 + prefix_.size() + stamp_len + message.size() + 1);
    line.append(word).append(": ").append(prefix_).append(stamp, stamp_len).append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    sink_(line);
}

Logger::Sink stdout_sink() {
    return [](std::string_view line) {
        static std::mutex lock;
        std::lock_guard guard(lock);
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    };
}

}  // namespace wg
