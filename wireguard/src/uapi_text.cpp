#include "uapi_text.hpp"

#include <charconv>

namespace wg {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> parse_key_hex(std::string_view text) {
    std::array<std::uint8_t, 32> key{};
    if (text.size() != 64) return std::unexpected("key must be 64 hexadecimal digits");
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::unexpected(
                "key holds a character that is not a lower-case hexadecimal digit");
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xf]);
    }
    return text;
}

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    bool digits_only = !text.empty();
    for (char c : text) digits_only = digits_only && c >= '0' && c <= '9';
    if (!digits_only) return std::unexpected("invalid number \"" + std::string(text) + "\"");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range || value > max)
        return std::unexpected("number " + std::string(text) + " is out of range 0.." +
                               std::to_string(max));
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::unexpected("invalid number \"" + std::string(text) + "\"");
    return value;
}

std::expected<bool, std::string> parse_flag(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected("invalid flag \"" + std::string(text) + "\"");
}

}  // namespace wg
