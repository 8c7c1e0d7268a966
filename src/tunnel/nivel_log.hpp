#pragma once

#include <optional>
#include <string_view>

#include "wg/logger.hpp"

namespace quro {

/// The engine's log level: debug lines only when the variable holds exactly "1".
wg::LogLevel nivelLog(std::optional<std::string_view> valorVariavel);

/// Reads QURO_TUNEL_DEBUG from the environment once and maps it.
wg::LogLevel nivelLogDoAmbiente();

}  // namespace quro
