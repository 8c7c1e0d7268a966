// A peer whose acknowledgements echo no timestamp of ours (0, or values a
// middlebox rewrote): the round trip is still measured, by timing a segment a
// round, and the transfer runs as fast as the path lets it.
#include <gtest/gtest.h>

#include <deque>

#include "crafted_connection.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

enum class Echo { proper, zero, garbage };

struct EchoCase {
    const char* name;
    Echo echo;
};

/// Bytes the stack gets acknowledged in `duration` of its time, writing all
/// along, through a 30 ms path with a 2.5 MB/s bottleneck (and a queue that
/// never overflows) to a peer that acknowledges every segment as it arrives
/// and echoes as `echo` says.
std::uint64_t acknowledged_in(Echo echo, std::chrono::milliseconds duration) {
    constexpr double kBottleneck = 2.5e6;  // bytes per second
    constexpr auto kOneWay = 15ms;
    CraftedConnection peer({}, 7, 30ms, 1400);
    const std::uint32_t first = peer.iss() + 1;
    std::uint32_t acked = first;
    std::uint32_t garbage = 0x9e3779b9;
    struct Ack {
        std::chrono::steady_clock::time_point at;
        std::uint32_t ack;
        std::uint32_t tsval;
    };
    std::deque<Ack> acks;
    auto link_free = peer.clock().now();
    const Bytes chunk(256 * 1024, std::byte{0x62});
    const auto end = peer.clock().now() + duration;
    while (peer.clock().now() < end) {
        while (peer.connection().write_some(chunk).value_or(0) > 0) {
        }
        for (const auto& s : peer.collect(1ms)) {
            if (s.payload == 0) continue;
            // Serialised at the bottleneck after what is queued before it.
            const auto arrival = std::max(link_free, peer.clock().now() + kOneWay);
            link_free =
                arrival +
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(s.payload) / kBottleneck));
            acks.push_back({link_free + kOneWay, s.seq + static_cast<std::uint32_t>(s.payload),
                            s.tsval.value_or(0)});
        }
        while (!acks.empty() && acks.front().at <= peer.clock().now()) {
            const Ack a = acks.front();
            acks.pop_front();
            if (static_cast<std::int32_t>(a.ack - acked) <= 0) continue;
            acked = a.ack;
            garbage = garbage * 1664525u + 1013904223u;
            const std::uint32_t echoed = echo == Echo::proper ? a.tsval
                                         : echo == Echo::zero ? 0
                                                              : garbage;
            peer.send(peer.peer_next(), 0, acked, 0x10, 65535, echoed);
        }
    }
    return acked - first;
}

class UnusableEchoes : public ::testing::TestWithParam<EchoCase> {};

// With proper echoes the transfer fills the bottleneck; without them it used
// to stay at four segments a round trip (about 180 KB/s here), the model never
// learning the path's shortest round trip.
TEST_P(UnusableEchoes, TheTransferReachesTheRateOfProperEchoes) {
    const std::uint64_t proper = acknowledged_in(Echo::proper, 5s);
    const std::uint64_t unusable = acknowledged_in(GetParam().echo, 5s);
    EXPECT_GT(proper, 9'000'000u) << "the bottleneck carries 12.5 MB in 5 s";
    EXPECT_GE(static_cast<double>(unusable), 0.8 * static_cast<double>(proper))
        << unusable << " bytes against " << proper << " with proper echoes";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableEchoes,
                         ::testing::Values(EchoCase{"zero", Echo::zero},
                                           EchoCase{"garbage", Echo::garbage}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::testing
