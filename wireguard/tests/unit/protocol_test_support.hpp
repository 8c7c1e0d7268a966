#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noise.hpp"

namespace wg::test {

/// Bytes from hexadecimal text (spaces ignored); fails the test on bad text.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        EXPECT_GE(v, 0) << "bad hex digit in test data";
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd hex length in test data";
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    auto bytes = hex(text);
    EXPECT_EQ(bytes.size(), N);
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::span<const std::uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// A static identity on a fresh private key; fails the test if none can be made.
inline StaticIdentity new_identity() {
    auto key = generate_private_key();
    EXPECT_TRUE(key.has_value());
    auto id = StaticIdentity::from_private(*key);
    EXPECT_TRUE(id.has_value());
    return std::move(*id);
}

}  // namespace wg::test
