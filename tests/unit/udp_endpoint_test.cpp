#include "tunnel/udp_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/udp_bind.hpp"

namespace {

struct EndpointCase {
    std::string text;
    std::string dst_to_string;
    std::string dst_ip;
    std::vector<std::uint8_t> dst_bytes;
};

class ParseEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ParseEndpoint, KeepsTheAddressAsWritten) {
    const auto& c = GetParam();
    quro::UdpBind bind;
    auto endpoint = bind.parse_endpoint(c.text);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
    EXPECT_EQ((*endpoint)->dst_to_string(), c.dst_to_string);
    EXPECT_EQ((*endpoint)->dst_ip(), c.dst_ip);
    EXPECT_EQ((*endpoint)->dst_to_bytes(), c.dst_bytes);
    EXPECT_NE(dynamic_cast<quro::UdpEndpoint*>(endpoint->get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseEndpoint,
    ::testing::Values(
        EndpointCase{"192.0.2.7:51820", "192.0.2.7:51820", "192.0.2.7", {192, 0, 2, 7, 0x6c, 0xca}},
        EndpointCase{"10.1.2.3:000080", "10.1.2.3:80", "10.1.2.3", {10, 1, 2, 3, 80, 0}},
        EndpointCase{"1.2.3.4:0", "1.2.3.4:0", "1.2.3.4", {1, 2, 3, 4, 0, 0}},
        EndpointCase{"255.255.255.255:65535",
                     "255.255.255.255:65535",
                     "255.255.255.255",
                     {255, 255, 255, 255, 0xff, 0xff}},
        EndpointCase{"[::1]:258",
                     "[::1]:258",
                     "::1",
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1}},
        EndpointCase{
            "[fe80::1%eth9]:7",
            "[fe80::1%eth9]:7",
            "fe80::1%eth9",
            {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 't', 'h', '9', 7, 0}},
        EndpointCase{"[::ffff:10.0.0.1]:5",
                     "[::ffff:10.0.0.1]:5",
                     "::ffff:10.0.0.1",
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 5, 0}},
        EndpointCase{"", ":0", "", {0, 0}}, EndpointCase{":51820", ":51820", "", {0x6c, 0xca}},
        EndpointCase{":domain", ":53", "", {53, 0}},
        EndpointCase{"localhost:51820", "127.0.0.1:51820", "127.0.0.1", {127, 0, 0, 1, 0x6c, 0xca}},
        EndpointCase{"localhost:domain", "127.0.0.1:53", "127.0.0.1", {127, 0, 0, 1, 53, 0}}));

struct BadEndpointCase {
    std::string text;
    std::string error_part;
};

class ParseBadEndpoint : public ::testing::TestWithParam<BadEndpointCase> {};

TEST_P(ParseBadEndpoint, FailsWithTheReason) {
    const auto& c = GetParam();
    quro::UdpBind bind;
    auto endpoint = bind.parse_endpoint(c.text);
    ASSERT_FALSE(endpoint.has_value()) << (*endpoint)->dst_to_string();
    EXPECT_NE(endpoint.error().text.find(c.error_part), std::string::npos) << endpoint.error().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseBadEndpoint,
                         ::testing::Values(BadEndpointCase{"127.0.0.1", "missing port"},
                                           BadEndpointCase{"127.0.0.1:65536", "invalid port"},
                                           BadEndpointCase{"::1:80", "too many colons"},
                                           BadEndpointCase{"[::1:80", "missing ']'"},
                                           BadEndpointCase{"localhost:no-such-service-here",
                                                           "lookup"}));

}  // namespace
