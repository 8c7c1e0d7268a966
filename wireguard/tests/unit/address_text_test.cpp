#include "wg/address_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wg {
namespace {

struct Ipv4Case {
    std::string_view text;
    std::optional<std::array<std::uint8_t, 4>> address;
};

TEST(AddressText, Ipv4TakesFourPlainDecimalParts) {
    const Ipv4Case cases[] = {
        {"0.0.0.0", std::array<std::uint8_t, 4>{0, 0, 0, 0}},
        {"255.255.255.255", std::array<std::uint8_t, 4>{255, 255, 255, 255}},
        {"10.0.0.1", std::array<std::uint8_t, 4>{10, 0, 0, 1}},
        {"192.168.100.200", std::array<std::uint8_t, 4>{192, 168, 100, 200}},
        {"0.10.100.0", std::array<std::uint8_t, 4>{0, 10, 100, 0}},
        // Leading zeros: refused, not read as octal nor as decimal.
        {"01.2.3.4", std::nullopt},
        {"1.2.3.04", std::nullopt},
        {"00.0.0.0", std::nullopt},
        {"1.2.3.000", std::nullopt},
        // Values, numbers and separators.
        {"256.0.0.0", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1,2,3,4", std::nullopt},
        {"16909060", std::nullopt},
        // Signs, white space, hex and letters.
        {"+1.2.3.4", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2. 3.4", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"1.2.3.a", std::nullopt},
        // The text is read with its length: a NUL ends nothing.
        {std::string_view("1.2.3.4\0", 8), std::nullopt},
        {std::string_view("1.2.3.4\0.5", 10), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4_text(c.text), c.address)
            << testing::PrintToString(std::string(c.text));
    }
}

/// An IPv6 text, and the text the parsed address is written back as (nothing:
/// refused).
struct Ipv6Case {
    std::string_view text;
    std::optional<std::string_view> written;
};

TEST(AddressText, Ipv6ReadsTheColonFormsAndWritesTheShortestOne) {
    const Ipv6Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fd00::1", "fd00::1"},
        {"FD00:0:0::1", "fd00::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        // "::" may stand for a single zero group, which is written out.
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        // The first of two equally long zero runs is the one shortened.
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"0:0:1:0:0:0:0:0", "0:0:1::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        // Dotted IPv4 text in the last 32 bits; written so for the
        // compatible and mapped forms only.
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::10.0.0.1", "::10.0.0.1"},
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::0.0.0.1", "::1"},
        {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        // Refused: colons.
        {"", std::nullopt},
        {":", std::nullopt},
        {":::", std::nullopt},
        {":1::", std::nullopt},
        {"1:", std::nullopt},
        {"1:::2", std::nullopt},
        {"1::2::3", std::nullopt},
        {"::1::", std::nullopt},
        // Refused: group counts and sizes.
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"::1:2:3:4:5:6:7:8", std::nullopt},
        {"12345::", std::nullopt},
        {"g::", std::nullopt},
        // Refused: the dotted tail.
        {"::1.2.3", std::nullopt},
        {"::1.2.3.04", std::nullopt},
        {"::256.1.1.1", std::nullopt},
        {"::1.2.3.4:1", std::nullopt},
        {"::ffff:1.2.3.4.5", std::nullopt},
        {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
        {"::a.1.2.3", std::nullopt},
        // Refused: zones, brackets, white space, a NUL.
        {"fe80::1%lo", std::nullopt},
        {"[::1]", std::nullopt},
        {" ::1", std::nullopt},
        {"::1 ", std::nullopt},
        {std::string_view("::1\0", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto address = parse_ipv6_text(c.text);
        ASSERT_EQ(address.has_value(), c.written.has_value())
            << testing::PrintToString(std::string(c.text));
        if (address) {
            EXPECT_EQ(ipv6_text(*address), *c.written) << c.text;
        }
    }
}

TEST(AddressText, Ipv4IsWrittenDotted) {
    EXPECT_EQ(ipv4_text(std::array<std::uint8_t, 4>{0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(ipv4_text(std::array<std::uint8_t, 4>{10, 200, 3, 255}), "10.200.3.255");
}

}  // namespace
}  // namespace wg
