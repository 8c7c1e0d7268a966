#pragma once

#include <string>

namespace wg {

/// An error crossing the engine's seams (packet device, transport, device API).
struct Error {
    enum class Kind {
        other,
        closed,     ///< the device or socket was closed: a normal end for a reader
        permanent,  ///< a receive failure that retrying cannot mend
    };
    Kind kind = Kind::other;
    std::string text;

    static Error closed(std::string text) { return {Kind::closed, std::move(text)}; }
    static Error other(std::string text) { return {Kind::other, std::move(text)}; }
};

}  // namespace wg
