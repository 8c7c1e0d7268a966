#pragma once

#include <string>

namespace tcpip {

enum class Errc {
    would_block,
    connection_refused,
    connection_reset,
    connection_aborted,  ///< retransmissions exhausted, or closed locally
    timed_out,           ///< dial deadline passed
    cancelled,           ///< the caller's stop token fired
    closed,              ///< the connection or link was closed locally
    not_connected,
    duplicate_address,
    unknown_nic,
    duplicate_nic,
    no_route,
    no_ports,
    invalid_argument,
};

struct Error {
    Errc code;
    /// Short English text, e.g. "duplicate address", "connection refused".
    std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tcpip
