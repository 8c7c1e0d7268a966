#include <gtest/gtest.h>

#include <chrono>

#include "single_stack.hpp"

namespace tcpip::testing {
namespace {

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kIgmp = 2;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

void expect_sane_ipv4(std::span<const std::byte> p) {
    ASSERT_GE(p.size(), 20u);
    EXPECT_EQ(get8(p, 0) >> 4, 4);
    EXPECT_EQ(get16(p, 2), p.size());
    EXPECT_EQ(ones_sum(p.first(header_length_of(p))), 0) << "header checksum";
    EXPECT_EQ(get8(p, 8), 64) << "TTL";
}

// ---- Echo -------------------------------------------------------------------

struct EchoCase {
    const char* name;
    Ipv4Address destination;
    IpFields ip;
};

class EchoReply : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoReply, ReusesTheRequestHeaderWithAddressesSwapped) {
    const EchoCase& tc = GetParam();
    SingleStack host;
    const Bytes request = ipv4(kPeer, tc.destination, kIcmp, icmp_echo(8, 0x77, 3, 56), tc.ip);
    host.inject(request);
    const auto out = host.sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& reply = out[0];
    expect_sane_ipv4(reply);
    ASSERT_EQ(reply.size(), request.size());
    const std::size_t hl = header_length_of(request);
    ASSERT_EQ(header_length_of(reply), hl);
    EXPECT_EQ(get8(reply, 1), tc.ip.tos);
    EXPECT_EQ(get16(reply, 4), tc.ip.id);
    EXPECT_EQ(get16(reply, 6), get16(request, 6)) << "flags, DF included, kept";
    EXPECT_EQ(get8(reply, 9), kIcmp);
    EXPECT_EQ(source_of(reply), kTunnel);
    EXPECT_EQ(destination_of(reply), kPeer);
    EXPECT_TRUE(std::equal(reply.begin() + 20, reply.begin() + static_cast<std::ptrdiff_t>(hl),
                           request.begin() + 20))
        << "options kept";
    const auto icmp = std::span(reply).subspan(hl);
    EXPECT_EQ(get8(icmp, 0), 0) << "echo reply";
    EXPECT_EQ(get8(icmp, 1), 0);
    EXPECT_EQ(ones_sum(icmp), 0) << "ICMP checksum";
    EXPECT_TRUE(std::equal(icmp.begin() + 4, icmp.end(),
                           request.begin() + static_cast<std::ptrdiff_t>(hl + 4)))
        << "identifier, sequence and data echoed";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EchoReply,
    ::testing::Values(
        EchoCase{"plain", kTunnel, {}},
        EchoCase{"tos_id_and_df", kTunnel, {0x28, 0x1234, true, 17, {}}},
        EchoCase{"with_options",
                 kTunnel,
                 {0, 9, false, 64, {std::byte{1}, std::byte{1}, std::byte{1}, std::byte{0}}}},
        EchoCase{"limited_broadcast", Ipv4Address{{255, 255, 255, 255}}, {}},
        EchoCase{"all_hosts", Ipv4Address{{224, 0, 0, 1}}, {0, 5, true, 1, {}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(EchoReply, IsNotRateLimited) {
    SingleStack host;
    for (int i = 0; i < 400; ++i) {
        host.inject(ipv4(kPeer, kTunnel, kIcmp, icmp_echo(8, 1, static_cast<std::uint16_t>(i), 8)));
    }
    EXPECT_EQ(host.sent().size(), 400u);
}

// ---- Protocol unreachable ---------------------------------------------------

struct UnreachableCase {
    const char* name;
    std::uint8_t protocol;
    std::size_t payload;
};

class ProtocolUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(ProtocolUnreachable, QuotesTheOffendingDatagramWithin576Bytes) {
    const UnreachableCase& tc = GetParam();
    SingleStack host;
    Bytes payload(tc.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i);
    const Bytes offending = ipv4(kPeer, kTunnel, tc.protocol, payload, {0, 99, true, 30, {}});
    host.inject(offending);
    const auto out = host.sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& reply = out[0];
    expect_sane_ipv4(reply);
    EXPECT_EQ(header_length_of(reply), 20u) << "no IP options";
    EXPECT_EQ(get16(reply, 6) & 0x4000, 0) << "DF never set";
    EXPECT_EQ(get8(reply, 9), kIcmp);
    EXPECT_EQ(source_of(reply), kTunnel);
    EXPECT_EQ(destination_of(reply), kPeer);
    const std::size_t quoted = std::min<std::size_t>(offending.size(), 576 - 28);
    EXPECT_EQ(reply.size(), 28 + quoted);
    EXPECT_LE(reply.size(), 576u);
    const auto icmp = std::span(reply).subspan(20);
    EXPECT_EQ(get8(icmp, 0), 3);
    EXPECT_EQ(get8(icmp, 1), 2);
    EXPECT_EQ(ones_sum(icmp), 0);
    EXPECT_EQ(get32(icmp, 4), 0u);
    EXPECT_TRUE(std::equal(icmp.begin() + 8, icmp.end(), offending.begin()));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolUnreachable,
                         ::testing::Values(UnreachableCase{"udp", kUdp, 12},
                                           UnreachableCase{"gre", 47, 40},
                                           UnreachableCase{"sctp_empty", 132, 0},
                                           UnreachableCase{"udp_large", kUdp, 1380}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ProtocolUnreachable, IsLimitedToBurstsOf50AndAThousandPerSecond) {
    SingleStack host;
    const Bytes udp = ipv4(kPeer, kTunnel, kUdp, Bytes(8));
    std::size_t replies = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 100; ++i) host.inject(udp);
        replies += host.sent().size();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto allowed_by_rate =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 1;
    EXPECT_GE(replies, 50u);
    EXPECT_LE(replies, 50u + static_cast<std::size_t>(allowed_by_rate));
}

// ---- Silence ----------------------------------------------------------------

struct SilentCase {
    const char* name;
    Bytes packet;
};

Bytes fragment_of_echo() {
    Bytes p = ipv4(kPeer, kTunnel, kIcmp, icmp_echo(8, 1, 1, 16));
    put16(p, 6, 0x2000);  // more fragments
    put16(p, 10, 0);
    put16(p, 10, ones_sum(std::span(p).first(20)));
    return p;
}

Bytes echo_with_bad_checksum() {
    Bytes p = ipv4(kPeer, kTunnel, kIcmp, icmp_echo(8, 1, 1, 16));
    p[10] ^= std::byte{0x01};
    return p;
}

std::vector<SilentCase> silent_cases() {
    const Ipv4Address other{{10, 7, 0, 99}};
    const Ipv4Address loopback{{127, 0, 0, 1}};
    return {
        {"igmp", ipv4(kPeer, kTunnel, kIgmp, Bytes(8))},
        {"igmp_all_hosts", ipv4(kPeer, Ipv4Address{{224, 0, 0, 1}}, kIgmp, Bytes(8))},
        {"echo_reply", ipv4(kPeer, kTunnel, kIcmp, icmp_echo(0, 1, 1, 8))},
        {"echo_for_other_host", ipv4(kPeer, other, kIcmp, icmp_echo(8, 1, 1, 8))},
        {"udp_for_other_host", ipv4(kPeer, other, kUdp, Bytes(8))},
        {"udp_to_broadcast", ipv4(kPeer, Ipv4Address{{255, 255, 255, 255}}, kUdp, Bytes(8))},
        {"tcp_to_broadcast",
         tcp_packet(kPeer, Ipv4Address{{255, 255, 255, 255}}, segment(1, 0x02))},
        {"source_is_tunnel_address", ipv4(kTunnel, kTunnel, kIcmp, icmp_echo(8, 1, 1, 8))},
        {"source_loopback", ipv4(loopback, kTunnel, kIcmp, icmp_echo(8, 1, 1, 8))},
        {"destination_loopback", ipv4(kPeer, loopback, kIcmp, icmp_echo(8, 1, 1, 8))},
        {"tcp_reset_to_closed_port", tcp_packet(kPeer, kTunnel, segment(5, 0x04))},
        {"bad_ip_checksum", echo_with_bad_checksum()},
        {"fragment", fragment_of_echo()},
        {"bad_tcp_checksum",
         [] {
             Bytes p = tcp_packet(kPeer, kTunnel, segment(1, 0x02));
             p[36] ^= std::byte{0x10};
             return p;
         }()},
        {"ipv6", Bytes{std::byte{0x60}, std::byte{0}, std::byte{0}, std::byte{0}}},
        {"empty", Bytes{}},
    };
}

class Silence : public ::testing::TestWithParam<SilentCase> {};

TEST_P(Silence, NothingIsSent) {
    SingleStack host;
    host.inject(GetParam().packet);
    EXPECT_TRUE(host.sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, Silence, ::testing::ValuesIn(silent_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Malformed, EveryTruncationIsDroppedWithoutReadingPastTheEnd) {
    SingleStack host;
    const std::vector<Bytes> whole = {
        ipv4(kPeer, kTunnel, kIcmp, icmp_echo(8, 1, 1, 40)),
        tcp_packet(
            kPeer, kTunnel,
            segment(1, 0x02, 0, 0, {std::byte{2}, std::byte{4}, std::byte{5}, std::byte{0xb4}})),
        ipv4(kPeer, kTunnel, kUdp, Bytes(30)),
    };
    for (const Bytes& p : whole) {
        for (std::size_t n = 0; n < p.size(); ++n) {
            // A copy of exactly n bytes, so that a sanitizer sees any overread.
            const Bytes cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            host.inject(cut);
        }
    }
    EXPECT_TRUE(host.sent().empty());
}

TEST(Malformed, BadTcpOptionLengthsAreDropped) {
    SingleStack host;
    const std::vector<Bytes> options = {
        {std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}},   // zero length
        {std::byte{1}, std::byte{1}, std::byte{8}, std::byte{40}},  // runs past the header
        {std::byte{1}, std::byte{1}, std::byte{1}, std::byte{3}},   // kind with no length byte
    };
    for (const Bytes& o : options) {
        host.inject(tcp_packet(kPeer, kTunnel, segment(1, 0x02, 0, 0, o)));
    }
    EXPECT_TRUE(host.sent().empty());
}

// ---- Resets for closed ports --------------------------------------------------

struct ResetCase {
    const char* name;
    TcpFields segment;
    std::uint32_t want_seq;
    std::uint32_t want_ack;
    std::uint8_t want_flags;
};

class ClosedPort : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ClosedPort, AnswersWithAReset) {
    const ResetCase& tc = GetParam();
    SingleStack host;
    host.inject(tcp_packet(kPeer, kTunnel, tc.segment));
    const auto out = host.sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& r = out[0];
    expect_sane_ipv4(r);
    EXPECT_EQ(get16(r, 6) & 0x4000, 0);
    EXPECT_EQ(get8(r, 9), kTcp);
    EXPECT_EQ(source_of(r), kTunnel);
    EXPECT_EQ(destination_of(r), kPeer);
    const auto t = std::span(r).subspan(20);
    EXPECT_EQ(ones_sum(t, pseudo_sum(kTunnel, kPeer, kTcp, t.size())), 0) << "TCP checksum";
    EXPECT_EQ(get16(t, 0), tc.segment.destination_port);
    EXPECT_EQ(get16(t, 2), tc.segment.source_port);
    EXPECT_EQ(get32(t, 4), tc.want_seq);
    EXPECT_EQ(get32(t, 8), tc.want_ack);
    EXPECT_EQ(get8(t, 13), tc.want_flags);
    EXPECT_EQ(t.size(), 20u) << "no options, no data";
}

INSTANTIATE_TEST_SUITE_P(
    Segments, ClosedPort,
    ::testing::Values(ResetCase{"syn", segment(1000, 0x02), 0, 1001, 0x14},
                      ResetCase{"syn_with_data", segment(1000, 0x02, 0, 10), 0, 1011, 0x14},
                      ResetCase{"fin_without_ack", segment(50, 0x01), 0, 51, 0x14},
                      ResetCase{"ack", segment(5, 0x10, 777), 777, 0, 0x04},
                      ResetCase{"data_with_ack", segment(5, 0x18, 0xfffffff0u, 3), 0xfffffff0u, 0,
                                0x04},
                      ResetCase{"fin_ack", segment(9, 0x11, 12), 12, 0, 0x04}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- Configuration ----------------------------------------------------------

TEST(Addresses, LimitedBroadcastIsTakenAlready) {
    auto stack = Stack::create();
    ASSERT_TRUE(stack->create_nic(1, LinkQueue::create(512, 1420)));
    const auto r = stack->add_address(1, Ipv4Address{{255, 255, 255, 255}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::duplicate_address);
    EXPECT_EQ(r.error().message(), "duplicate address");
}

TEST(Addresses, UnusualHostAddressesAreAccepted) {
    for (const Ipv4Address a : {Ipv4Address{{0, 0, 0, 0}}, Ipv4Address{{127, 0, 0, 1}},
                                Ipv4Address{{224, 1, 2, 3}}, Ipv4Address{{192, 168, 1, 0}}}) {
        auto stack = Stack::create();
        ASSERT_TRUE(stack->create_nic(1, LinkQueue::create(512, 1420)));
        EXPECT_TRUE(stack->add_address(1, a)) << a.to_string();
    }
}

TEST(Link, InjectionStillWorksAfterCloseButNothingLeaves) {
    SingleStack host;
    host.link().close();
    host.inject(ipv4(kPeer, kTunnel, kIcmp, icmp_echo(8, 1, 1, 8)));
    EXPECT_TRUE(host.sent().empty());
    EXPECT_EQ(host.link().dropped(), 1u) << "the reply was made and dropped";
}

}  // namespace
}  // namespace tcpip::testing
