#pragma once

#include <string>

#include "wg/error.hpp"

namespace wg {

/// Negative errno-style codes carried by configuration errors.
enum class IpcCode : int {
    io = -5,               ///< the text could not be read (an over-long line)
    invalid = -22,         ///< a value or a key is not acceptable
    address_in_use = -98,  ///< the listen port could not be taken
    protocol = -71,        ///< an unsupported protocol version
};

/// A configuration failure: its code and description.
struct IpcError {
    IpcCode code = IpcCode::invalid;
    std::string description;

    /// "IPC error <code>: <description>"
    std::string text() const {
        return "IPC error " + std::to_string(static_cast<int>(code)) + ": " + description;
    }
    Error to_error() const { return Error::other(text()); }
};

}  // namespace wg
