#include "key_text.hpp"

namespace wg {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string key_to_hex(std::span<const std::uint8_t, kKeySize> key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * kKeySize);
    for (std::uint8_t b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool key_from_hex(std::string_view text, std::span<std::uint8_t, kKeySize> out) noexcept {
    if (text.size() != 2 * kKeySize) return false;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace wg
