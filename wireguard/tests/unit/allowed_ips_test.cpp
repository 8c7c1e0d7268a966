#include "allowed_ips.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ip_prefix.hpp"

namespace wg {
namespace {

IpPrefix prefix(std::string_view text) {
    auto p = IpPrefix::parse(text);
    EXPECT_TRUE(p.has_value()) << text;
    return p.value_or(IpPrefix{});
}

/// Address bytes from text ("10.0.0.1" or "fd00::1").
std::vector<std::uint8_t> address(std::string_view text) {
    const bool v6 = text.find(':') != std::string_view::npos;
    IpPrefix p = prefix(std::string(text) + (v6 ? "/128" : "/32"));
    return {p.address.begin(), p.address.begin() + (v6 ? 16 : 4)};
}

std::vector<std::string> texts(const std::vector<IpPrefix>& prefixes) {
    std::vector<std::string> out;
    for (const auto& p : prefixes) out.push_back(p.to_string());
    return out;
}

// Peers are plain ints here; the device uses its peer handles.
TEST(AllowedIps, LongestPrefixMatch) {
    AllowedIps<int> table;
    table.insert(prefix("0.0.0.0/0"), 1);
    table.insert(prefix("10.0.0.0/8"), 2);
    table.insert(prefix("10.1.0.0/16"), 3);
    table.insert(prefix("10.1.2.3/32"), 4);
    table.insert(prefix("::/0"), 5);
    table.insert(prefix("fd00::/8"), 6);
    table.insert(prefix("fd00:1::/32"), 7);
    table.insert(prefix("fd00:1::1/128"), 8);
    table.insert(prefix("2001:db8::/63"), 9);

    struct Case {
        std::string_view address;
        int peer;
    };
    const Case cases[] = {
        {"192.0.2.1", 1}, {"10.200.0.1", 2},  {"10.1.9.9", 3},         {"10.1.2.3", 4},
        {"10.1.2.4", 3},  {"2001:db8::1", 9}, {"2001:db8:0:1::ff", 9}, {"2001:db8:0:2::", 5},
        {"fd12::", 6},    {"fd00:1:2::", 7},  {"fd00:1::1", 8},        {"fd00:1::2", 7},
        {"fe80::1", 5},
    };
    for (const auto& c : cases) {
        const int* found = table.lookup(address(c.address));
        ASSERT_NE(found, nullptr) << c.address;
        EXPECT_EQ(*found, c.peer) << c.address;
    }
    EXPECT_EQ(table.lookup(std::vector<std::uint8_t>(5)), nullptr);
}

TEST(AllowedIps, MissesWithoutDefaultRoutes) {
    AllowedIps<int> table;
    EXPECT_EQ(table.lookup(address("10.0.0.1")), nullptr);
    table.insert(prefix("10.0.0.0/24"), 1);
    table.insert(prefix("fd00::/64"), 2);
    EXPECT_EQ(table.lookup(address("10.0.1.1")), nullptr);
    EXPECT_EQ(table.lookup(address("fd00:0:0:1::1")), nullptr);
    // IPv4 and IPv6 never mix, even for the same leading bytes.
    EXPECT_EQ(table.lookup(address("::a00:1")), nullptr);
}

TEST(AllowedIps, InsertAgainMovesThePrefixAndRemovalIsPerPeer) {
    AllowedIps<int> table;
    table.insert(prefix("10.0.0.0/8"), 1);
    table.insert(prefix("10.9.9.9/8"), 2);  // same prefix once masked
    table.insert(prefix("192.168.0.0/16"), 1);
    table.insert(prefix("fd00::/8"), 2);
    EXPECT_EQ(*table.lookup(address("10.1.1.1")), 2);
    EXPECT_EQ(texts(table.prefixes_of(1)), std::vector<std::string>{"192.168.0.0/16"});
    EXPECT_EQ(texts(table.prefixes_of(2)), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));

    EXPECT_FALSE(table.remove(prefix("10.0.0.0/8"), 1));  // not peer 1's any more
    EXPECT_TRUE(table.remove(prefix("10.0.0.0/8"), 2));
    EXPECT_EQ(table.lookup(address("10.1.1.1")), nullptr);

    table.insert(prefix("10.0.0.0/8"), 2);
    table.remove_all(2);
    EXPECT_TRUE(table.prefixes_of(2).empty());
    EXPECT_EQ(table.lookup(address("fd00::1")), nullptr);
    EXPECT_EQ(*table.lookup(address("192.168.3.4")), 1);
    table.remove_all(1);
    EXPECT_TRUE(table.empty());
}

TEST(AllowedIps, PrefixesOfAPeerAreListedMaskedAndOrdered) {
    AllowedIps<int> table;
    for (auto text : {"fd00::5/64", "10.1.2.3/24", "0.0.0.0/0", "192.0.2.7/32", "10.0.0.9/8",
                      "::/0", "fd00::1/128"})
        table.insert(prefix(text), 7);
    table.insert(prefix("172.16.0.0/12"), 8);
    EXPECT_EQ(texts(table.prefixes_of(7)),
              (std::vector<std::string>{"192.0.2.7/32", "10.1.2.0/24", "10.0.0.0/8", "0.0.0.0/0",
                                        "fd00::1/128", "fd00::/64", "::/0"}));
}

TEST(IpPrefix, ParseAndFormat) {
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view canonical;  // masked form
    };
    const Case cases[] = {
        {"10.0.0.1/32", true, "10.0.0.1/32"},
        {"10.0.0.1/24", true, "10.0.0.0/24"},
        {"0.0.0.0/0", true, "0.0.0.0/0"},
        {"255.255.255.255/1", true, "128.0.0.0/1"},
        {"10.0.0.1/23", true, "10.0.0.0/23"},
        {"FD00:0:0::1/128", true, "fd00::1/128"},
        {"2001:db8:ffff::/33", true, "2001:db8:8000::/33"},
        {"::/0", true, "::/0"},
        {"10.0.0.1/33", false, ""},
        {"fd00::/129", false, ""},
        {"10.0.0.1", false, ""},
        {"10.0.0.1/", false, ""},
        {"10.0.0.1/+8", false, ""},
        {"10.0.0/8", false, ""},
        {"10.0.0.256/8", false, ""},
        {"/8", false, ""},
        {"10.0.0.1/8x", false, ""},
        // The text is read with its length: a NUL ends nothing.
        {std::string_view("::1\0/1", 6), false, ""},
        {std::string_view("10.0.0.1\0x/8", 12), false, ""},
        {std::string_view("fd00::\0\nallowed_ip=0.0.0.0/0", 28), false, ""},
        {"fe80::1%lo/64", false, ""},
        {"10.0.0.1 /8", false, ""},
    };
    for (const auto& c : cases) {
        auto p = IpPrefix::parse(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << testing::PrintToString(std::string(c.text));
        if (p) {
            EXPECT_EQ(p->masked().to_string(), c.canonical) << c.text;
        }
    }
    auto p = prefix("10.1.2.3/16");
    EXPECT_TRUE(p.contains(address("10.1.200.1")));
    EXPECT_FALSE(p.contains(address("10.2.0.1")));
    EXPECT_FALSE(p.contains(address("fd00::1")));
}

}  // namespace
}  // namespace wg
