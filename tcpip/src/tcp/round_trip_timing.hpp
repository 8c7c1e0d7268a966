#pragma once

// How a connection times a round trip where timestamps do not (RFC 6298):
// one segment a round, and whether the echoes do.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tcpip::tcp {

struct RoundTripTiming {
    using Clock = std::chrono::steady_clock;

    /// The sequence number whose acknowledgement ends the segment timed,
    /// and when it went.
    std::optional<std::pair<std::uint32_t, Clock::time_point>> timed_segment;
    /// The latest acknowledgement of new data echoed a timestamp of ours.
    /// While they do not, a segment a round is timed as without timestamps.
    bool echoes_usable = true;
};

}  // namespace tcpip::tcp
