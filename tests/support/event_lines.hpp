#pragma once

// Reads the program's events from its standard output the way the parent
// does: lines that are not JSON objects (the engine's log lines) are skipped.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testkit/child_process.hpp"

namespace quro::test {

struct EventLine {
    std::string raw;  ///< the line as written, without "\n"
    nlohmann::json json;
};

/// The next event line, or nothing when the output ends or the timeout passes.
inline std::optional<EventLine> next_event(testkit::ChildProcess& process,
                                           std::chrono::milliseconds timeout) {
    auto deadline = testkit::ChildProcess::Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - testkit::ChildProcess::Clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> line = process.read_line(left);
        if (!line) return std::nullopt;
        nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            return EventLine{*line, std::move(parsed)};
    }
}

/// The next event whose "evento" is `kind`, skipping other events.
inline std::optional<EventLine> next_event_of_kind(testkit::ChildProcess& process,
                                                   const std::string& kind,
                                                   std::chrono::milliseconds timeout) {
    auto deadline = testkit::ChildProcess::Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - testkit::ChildProcess::Clock::now());
        std::optional<EventLine> event = next_event(process, left);
        if (!event) return std::nullopt;
        if (event->json.value("evento", "") == kind) return event;
    }
}

}  // namespace quro::test
