#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quro {

/// Checks an allowed prefix: "address/length" split at the last "/", the
/// length without sign or leading zero; IPv4 (dotted, no leading zeros) with
/// 0-32, or IPv6 (standard colon form, no zone) with 0-128. The error
/// describes the fault and names the text.
std::expected<void, std::string> verificarPrefixo(std::string_view texto);

}  // namespace quro
