#pragma once

// Reads the program's events from its standard output the way the parent
// does: lines that are not JSON objects (the engine's log lines) are skipped.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process_runner.hpp"

namespace quro::test {

struct EventLine {
    std::string raw;  ///< the line as written, without "\n"
    nlohmann::json json;
};

/// The next event line, or nothing when the output ends or the timeout passes.
inline std::optional<EventLine> nextEvent(ProcessRunner& process,
                                          std::chrono::milliseconds timeout) {
    auto deadline = ProcessRunner::Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - ProcessRunner::Clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> line = process.readLine(left);
        if (!line) return std::nullopt;
        nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            return EventLine{*line, std::move(parsed)};
    }
}

/// The next event whose "evento" is `kind`, skipping other events.
inline std::optional<EventLine> nextEventOfKind(ProcessRunner& process, const std::string& kind,
                                                std::chrono::milliseconds timeout) {
    auto deadline = ProcessRunner::Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - ProcessRunner::Clock::now());
        std::optional<EventLine> event = nextEvent(process, left);
        if (!event) return std::nullopt;
        if (event->json.value("evento", "") == kind) return event;
    }
}

}  // namespace quro::test
