#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wg {

/// How a peer shows in log lines: "peer(" + the first 4 characters of its
/// base64 public key + "…" + the 4 characters before the final "=" + ")".
std::string peer_name(const std::array<std::uint8_t, 32>& public_key);

/// Standard base64 (with padding) of a 32-byte key: 44 characters.
std::string key_base64(const std::array<std::uint8_t, 32>& key);

}  // namespace wg
