#pragma once

#include <string_view>

#include "control/texto_secreto.hpp"

namespace quro {

/// Prepares JSON text for a strict reader so that it reads it the way the
/// configuration is meant to be read: every byte that is not part of valid
/// UTF-8 becomes U+FFFD, and inside strings every \u escape of a surrogate
/// that is not part of a high-low pair becomes \ufffd. Everything else is
/// copied unchanged, so syntax faults stay faults. The line carries the
/// private key: the prepared text lives in storage zeroed when released.
TextoApagado sanearJson(std::string_view texto);

}  // namespace quro
