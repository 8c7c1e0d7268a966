// The stack's address as a host seen from the Linux kernel: echo requests get
// replies, protocols other than TCP and ICMP get protocol unreachable.

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <vector>

#include "kernel_link.hpp"
#include "kernel_sockets.hpp"
#include "testkit/case_name.hpp"
#include "testkit/checksum.hpp"

namespace tcpip::systest {
namespace {

using namespace testkit;

constexpr int poll_limit_ms = 30'000;

struct EchoCase {
    const char* name;
    std::size_t payload;
    int tos;
    bool dont_fragment;
};

class KernelEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(KernelEcho, RequestGetsAReplyKeepingItsHeader) {
    const EchoCase& c = GetParam();
    std::mutex mutex;
    std::optional<std::vector<std::byte>> request;
    KernelLinkOptions options{.to_stack =
                                  [&](std::span<const std::byte> packet, std::uint64_t) {
                                      const std::size_t ihl = ipv4_header_length(packet);
                                      if (ihl != 0 && ipv4_protocol(packet) == protocol_icmp &&
                                          packet.size() > ihl &&
                                          byte_at(packet, ihl) == ICMP_ECHO) {
                                          const std::lock_guard lock(mutex);
                                          request.emplace(packet.begin(), packet.end());
                                      }
                                      return Fate::pass;
                                  },
                              .to_kernel = {}};
    auto link = KernelLink::create(std::move(options));
    ASSERT_TRUE(link.has_value()) << link.error();

    UniqueFd raw = (*link)->ns().socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_TRUE(raw.valid());
    ASSERT_EQ(::setsockopt(raw.get(), IPPROTO_IP, IP_TOS, &c.tos, sizeof c.tos), 0);
    const int pmtu = c.dont_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    ASSERT_EQ(::setsockopt(raw.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);

    const std::uint16_t id = 0x7a51, sequence = 3;
    std::vector<std::byte> echo(8 + c.payload);
    echo[0] = std::byte{ICMP_ECHO};
    echo[4] = std::byte{id >> 8};
    echo[5] = std::byte{id & 0xff};
    echo[7] = std::byte{sequence};
    BytePattern(c.payload).fill(std::span(echo).subspan(8), 0);
    const std::uint16_t sum = testkit::internet_checksum(echo);
    echo[2] = std::byte(sum >> 8);
    echo[3] = std::byte(sum & 0xff);
    const sockaddr_in to = socket_address(KernelLink::stack_address, 0);
    ASSERT_EQ(::sendto(raw.get(), echo.data(), echo.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(echo.size()));

    // The raw socket sees every ICMP message of the namespace; wait for ours.
    std::vector<std::byte> reply(2048);
    std::size_t reply_size = 0;
    for (int tries = 0; tries < 100 && reply_size == 0; ++tries) {
        pollfd p{raw.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, poll_limit_ms), 1) << "no echo reply";
        const auto n = ::recv(raw.get(), reply.data(), reply.size(), 0);
        ASSERT_GT(n, 0);
        const auto got = std::span<const std::byte>(reply).first(static_cast<std::size_t>(n));
        const std::size_t ihl = ipv4_header_length(got);
        if (ihl != 0 && got.size() >= ihl + 8 && byte_at(got, ihl) == ICMP_ECHOREPLY &&
            be16_at(got, ihl + 4) == id) {
            reply_size = got.size();
        }
    }
    ASSERT_NE(reply_size, 0u);
    const auto got = std::span<const std::byte>(reply).first(reply_size);
    const std::size_t ihl = ipv4_header_length(got);
    EXPECT_EQ(ipv4_ttl(got), 64);
    EXPECT_EQ(be16_at(got, ihl + 6), sequence);
    EXPECT_EQ(testkit::internet_checksum(got.subspan(ihl)), 0) << "ICMP checksum";
    EXPECT_EQ(testkit::internet_checksum(got.first(ihl)), 0) << "IP header checksum";
    const auto payload = got.subspan(ihl + 8);
    ASSERT_EQ(payload.size(), c.payload);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), echo.begin() + 8));

    // The reply keeps the request's type of service, identification and flags.
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(byte_at(got, 1), c.tos);
    EXPECT_EQ(byte_at(got, 1), byte_at(*request, 1));
    EXPECT_EQ(be16_at(got, 4), be16_at(*request, 4)) << "identification";
    EXPECT_EQ(ipv4_dont_fragment(got), c.dont_fragment);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelEcho,
                         ::testing::Values(EchoCase{"empty", 0, 0, false},
                                           EchoCase{"usual", 56, 0x10, true},
                                           EchoCase{"full_mtu", 1392, 0xb8, false}),
                         CaseName{});

struct UnreachableCase {
    const char* name;
    int type;
    int protocol;
};

class KernelProtocolUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(KernelProtocolUnreachable, DatagramGetsProtocolUnreachable) {
    auto link = KernelLink::create();
    ASSERT_TRUE(link.has_value()) << link.error();
    UniqueFd sock = (*link)->ns().socket(AF_INET, GetParam().type, GetParam().protocol);
    ASSERT_TRUE(sock.valid());
    const int on = 1;
    ASSERT_EQ(::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    const sockaddr_in to = socket_address(KernelLink::stack_address, 4000);
    ASSERT_EQ(::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const char datagram[] = "anyone there?";
    ASSERT_EQ(::send(sock.get(), datagram, sizeof datagram, 0),
              static_cast<ssize_t>(sizeof datagram));

    pollfd p{sock.get(), 0, 0};  // POLLERR is always reported
    ASSERT_EQ(::poll(&p, 1, poll_limit_ms), 1) << "no ICMP error came back";
    char data[512];
    char control[512];
    iovec iov{data, sizeof data};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_GE(::recvmsg(sock.get(), &message, MSG_ERRQUEUE), 0);
    const sock_extended_err* error = nullptr;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&message); cm != nullptr; cm = CMSG_NXTHDR(&message, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) {
            error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(cm));
        }
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(error->ee_type, ICMP_DEST_UNREACH);
    EXPECT_EQ(error->ee_code, ICMP_PROT_UNREACH);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelProtocolUnreachable,
                         ::testing::Values(UnreachableCase{"udp", SOCK_DGRAM, 0},
                                           UnreachableCase{"raw_protocol_253", SOCK_RAW, 253}),
                         CaseName{});

}  // namespace
}  // namespace tcpip::systest
