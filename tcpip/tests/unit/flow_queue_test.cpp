#include "link/flow_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tcpip {
namespace {

/// A packet of one byte that names it, for order checks.
FlowQueue::Packet tagged(std::uint8_t tag) {
    FlowQueue::Packet packet{std::make_unique<std::byte[]>(1), 1};
    packet.data[0] = std::byte{tag};
    return packet;
}

std::uint8_t tag_of(const FlowQueue::Packet& packet) {
    return std::to_integer<std::uint8_t>(packet.data[0]);
}

/// An IPv4 header of protocol `protocol` from 10.0.0.2 to 10.0.0.1, followed
/// by source and destination ports.
std::vector<std::byte> ipv4(std::uint8_t protocol, std::uint16_t from_port, std::uint16_t to_port) {
    std::vector<std::byte> p(40);
    p[0] = std::byte{0x45};
    p[9] = std::byte{protocol};
    p[12] = std::byte{10}, p[15] = std::byte{2};
    p[16] = std::byte{10}, p[19] = std::byte{1};
    p[20] = std::byte(from_port >> 8), p[21] = std::byte(from_port & 0xff);
    p[22] = std::byte(to_port >> 8), p[23] = std::byte(to_port & 0xff);
    return p;
}

// A connection with one packet waiting behind a bulk transfer's backlog goes
// out second, not after the whole backlog; each flow keeps its own order.
TEST(FlowQueue, AFewPacketsOvertakeABacklogAndEachFlowKeepsItsOrder) {
    FlowQueue q(64);
    const std::uint32_t bulk = FlowQueue::flow_of(ipv4(6, 40000, 5201));
    const std::uint32_t thin = FlowQueue::flow_of(ipv4(6, 40001, 7));
    ASSERT_NE(bulk % 64, thin % 64) << "the two test flows must not share a lane";
    for (std::uint8_t i = 0; i < 20; ++i) q.push(tagged(i), bulk);
    q.push(tagged(100), thin);
    q.push(tagged(101), thin);

    std::string order;
    while (q.size() > 0) order += std::to_string(tag_of(q.pop())) + " ";
    EXPECT_EQ(order, "0 100 1 101 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ");
}

TEST(FlowQueue, FillsToCapacityAndReusesFreedPlaces) {
    FlowQueue q(3);
    for (std::uint8_t round = 0; round < 3; ++round) {
        for (std::uint8_t i = 0; i < 3; ++i) q.push(tagged(i), 7);
        EXPECT_TRUE(q.full());
        for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(tag_of(q.pop()), i);
        EXPECT_EQ(q.size(), 0u);
    }
}

TEST(FlowQueue, FlowsFollowAddressesProtocolAndPorts) {
    const auto base = FlowQueue::flow_of(ipv4(6, 40000, 80));
    EXPECT_EQ(FlowQueue::flow_of(ipv4(6, 40000, 80)), base);
    EXPECT_NE(FlowQueue::flow_of(ipv4(6, 40001, 80)), base);
    EXPECT_NE(FlowQueue::flow_of(ipv4(6, 40000, 81)), base);
    EXPECT_NE(FlowQueue::flow_of(ipv4(17, 40000, 80)), base);
    auto other_address = ipv4(6, 40000, 80);
    other_address[19] = std::byte{9};
    EXPECT_NE(FlowQueue::flow_of(other_address), base);
    // Too short for a header: flow 0, never a read past the end.
    EXPECT_EQ(FlowQueue::flow_of(std::span(other_address).first(19)), 0u);
    auto truncated_ports = ipv4(6, 40000, 80);
    EXPECT_NO_FATAL_FAILURE(FlowQueue::flow_of(std::span(truncated_ports).first(22)));
}

}  // namespace
}  // namespace tcpip
