#include "peer_name.hpp"

#include <openssl/evp.h>

namespace wg {

std::string key_base64(const std::array<std::uint8_t, 32>& key) {
    std::array<unsigned char, 45> text{};  // 44 characters and the terminating zero
    int n = EVP_EncodeBlock(text.data(), key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

std::string peer_name(const std::array<std::uint8_t, 32>& public_key) {
    std::string b64 = key_base64(public_key);  // 43 characters, then "="
    return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

}  // namespace wg
