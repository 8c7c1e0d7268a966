#include "wg/address_text.hpp"

#include <algorithm>
#include <cstddef>

#include "key_text.hpp"

namespace wg {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text) noexcept {
    std::array<std::uint8_t, 4> out{};
    std::size_t octet = 0;
    unsigned value = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (digits == 1 && value == 0) return std::nullopt;  // a leading zero
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return std::nullopt;
            ++digits;
        } else if (c == '.' && digits > 0 && octet < 3) {
            out[octet++] = static_cast<std::uint8_t>(value);
            value = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (octet != 3 || digits == 0) return std::nullopt;
    out[3] = static_cast<std::uint8_t>(value);
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text) noexcept {
    std::array<std::uint8_t, 16> out{};
    std::size_t filled = 0;
    // Where "::" stands, as the count of bytes written before it.
    std::optional<std::size_t> gap;
    std::size_t i = 0;
    // A leading ':' is only allowed as the first half of "::".
    if (text.starts_with(':')) {
        if (!text.starts_with("::")) return std::nullopt;
        i = 1;
    }
    std::size_t group_start = i;
    unsigned value = 0;
    std::size_t digits = 0;
    const auto put_group = [&]() {
        if (filled + 2 > out.size()) return false;
        out[filled++] = static_cast<std::uint8_t>(value >> 8);
        out[filled++] = static_cast<std::uint8_t>(value & 0xff);
        value = 0;
        digits = 0;
        return true;
    };
    while (i < text.size()) {
        const char c = text[i++];
        if (const int digit = hex_value(c); digit >= 0) {
            if (++digits > 4) return std::nullopt;
            value = (value << 4) | static_cast<unsigned>(digit);
        } else if (c == ':') {
            group_start = i;
            if (digits == 0) {
                if (gap) return std::nullopt;
                gap = filled;
            } else if (i == text.size() || !put_group()) {
                return std::nullopt;  // a trailing single ':', or a ninth group
            }
        } else if (c == '.' && filled + 4 <= out.size()) {
            // The group begun is the first number of dotted IPv4 text, which
            // must run to the end.
            const auto v4 = parse_ipv4_text(text.substr(group_start));
            if (!v4) return std::nullopt;
            std::ranges::copy(*v4, out.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += 4;
            digits = 0;
            break;
        } else {
            return std::nullopt;
        }
    }
    if (digits > 0 && !put_group()) return std::nullopt;
    if (gap) {
        // "::" stands for at least one zero group.
        if (filled == out.size()) return std::nullopt;
        const auto begin = out.begin() + static_cast<std::ptrdiff_t>(*gap);
        const auto end = out.begin() + static_cast<std::ptrdiff_t>(filled);
        std::copy_backward(begin, end, out.end());
        std::fill(begin, out.end() - (end - begin), std::uint8_t{0});
        filled = out.size();
    }
    if (filled != out.size()) return std::nullopt;
    return out;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> address) {
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i != 0) text += '.';
        text += std::to_string(address[i]);
    }
    return text;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> address) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);

    // The first longest run of zero groups, if two or more long.
    std::size_t best_start = groups.size();
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) ++end;
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    if (best_length < 2) {
        best_start = groups.size();
        best_length = 0;
    }

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i >= best_start && i < best_start + best_length) {
            if (i == best_start) text += ':';
            continue;
        }
        if (i != 0) text += ':';
        // IPv4-compatible and IPv4-mapped addresses end in dotted text.
        if (i == 6 && best_start == 0 &&
            (best_length == 6 || (best_length == 5 && groups[5] == 0xffff))) {
            text += ipv4_text(address.subspan<12, 4>());
            return text;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xf;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            text += kHex[digit];
        }
    }
    if (best_length != 0 && best_start + best_length == groups.size()) text += ':';
    return text;
}

}  // namespace wg
