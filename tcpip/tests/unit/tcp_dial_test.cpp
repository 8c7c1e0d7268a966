/*
 * Exercises active TCP opens, and one retransmission case after a completed handshake, mostly by
 * reading the raw packets a stack emits. A dial runs in the background through a future while the
 * test inspects the SYN, then stops it, lets its deadline pass or answers it by hand with an
 * injected packet. Packets taken from the host are not handed out again, so a later look shows
 * only newer traffic. Offsets into a whole packet count a 20-byte IPv4 header first: 20 is the
 * source port, 24 the sequence number, 33 the flags.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include "single_stack.hpp"
#include "stack_pair.hpp"
#include "testkit/watchdog.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

/// Starts a dial whose outcome lands in the returned future.
std::future<std::expected<std::shared_ptr<TcpConnection>, Error>> start_dial(
    Stack& stack, FullAddress remote, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop = {}) {
    // Shared with the callback, which can run after this function has returned. If the callback
    // were destroyed without being called, the future would report a broken promise instead of
    // blocking forever.
    auto promise =
        std::make_shared<std::promise<std::expected<std::shared_ptr<TcpConnection>, Error>>>();
    auto future = promise->get_future();
    stack.async_dial(remote, deadline, std::move(stop),
                     [promise](auto result) { promise->set_value(std::move(result)); });
    return future;
}

TEST(Syn, CarriesTheAnnouncedOptionsWindowAndHeader) {
    SingleStack host;
    std::stop_source cancel;
    const Ipv4Address server{{10, 9, 9, 9}};
    auto outcome = start_dial(host.stack(), {1, server, 443}, in_seconds(60), cancel.get_token());
    const testkit::Watchdog bound(30s);
    const auto out = host.wait_sent(bound.token());
    ASSERT_EQ(out.size(), 1u);
    const Bytes& p = out[0];

    EXPECT_EQ(get8(p, 0), 0x45) << "IPv4, no options";
    EXPECT_EQ(get8(p, 1), 0);
    EXPECT_EQ(get16(p, 2), p.size());
    EXPECT_EQ(get16(p, 6), 0) << "DF clear, not a fragment";
    EXPECT_EQ(get8(p, 8), 64);
    EXPECT_EQ(get8(p, 9), 6);
    // The sum includes the checksum field itself, so a correct header comes out as zero.
    EXPECT_EQ(ones_sum(std::span(p).first(20)), 0);
    EXPECT_EQ(source_of(p), kTunnel);
    EXPECT_EQ(destination_of(p), server);

    const auto t = std::span(p).subspan(20);
    // The fixed 20-byte TCP header plus 20 bytes of options; a SYN with payload would fail here.
    ASSERT_EQ(t.size(), 40u);
    // TCP's checksum also covers a pseudo-header of both addresses, the protocol number 6 and the
    // segment length, so that sum is the starting value.
    EXPECT_EQ(ones_sum(t, pseudo_sum(kTunnel, server, 6, t.size())), 0);
    EXPECT_GE(get16(t, 0), 16000);
    EXPECT_EQ(get16(t, 2), 443);
    EXPECT_EQ(get32(t, 8), 0u) << "no acknowledgement number";
    EXPECT_EQ(get8(t, 12), 10 << 4) << "40-byte header";
    EXPECT_EQ(get8(t, 13), 0x02) << "SYN only";
    // 20 * 1380 is 27600, and 215 * 128 is 27520. The multiple matches window scale 7, which
    // counts in units of 128 bytes.
    EXPECT_EQ(get16(t, 14), 27520) << "20 * 1380 rounded down to a multiple of 128";
    const std::uint8_t expected_options[] = {2, 4, 0x05, 0x64,  // MSS 1380
                                             1, 1, 8,    10,    // NOP NOP timestamps
                                             0, 0, 0,    0,    0, 0,
                                             0, 0, 1,    3,    3, 7};  // NOP, window scale 7
    for (std::size_t i = 0; i < sizeof expected_options; ++i) {
        // The timestamp value differs from run to run. The echo half is checked separately below,
        // at offset 20 + 12 = 32.
        if (i >= 8 && i < 16) continue;  // timestamp value and echo
        EXPECT_EQ(get8(t, 20 + i), expected_options[i]) << "option byte " << i;
    }
    EXPECT_EQ(get32(t, 32), 0u) << "timestamp echo reply is zero in a SYN";

    cancel.request_stop();
    // Waits less than the dial's 60 s deadline, so a ready outcome comes from the stop request and
    // not from the deadline.
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    const auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Errc::cancelled);
    EXPECT_TRUE(host.sent().empty()) << "an abandoned dial sends no reset";
}

TEST(Syn, SourcePortsComeFromTheEphemeralRangeAndDiffer) {
    SingleStack host;
    std::stop_source cancel;
    std::vector<decltype(start_dial(host.stack(), {}, {}))> outcomes;
    for (int i = 0; i < 5; ++i) {
        outcomes.push_back(start_dial(host.stack(), {1, Ipv4Address{{10, 9, 9, 9}}, 80},
                                      in_seconds(60), cancel.get_token()));
    }
    // Read without waiting: the test relies on each SYN having left by the time its dial call
    // returns.
    const auto out = host.sent();
    ASSERT_EQ(out.size(), 5u);
    std::set<std::uint16_t> ports;
    for (const Bytes& p : out) {
        const std::uint16_t port = get16(p, 20);
        EXPECT_GE(port, 16000);
        ports.insert(port);
    }
    // The set drops duplicates, so a port used twice would leave fewer than five.
    EXPECT_EQ(ports.size(), 5u);
    cancel.request_stop();
    for (auto& o : outcomes) EXPECT_EQ(o.get().error().code, Errc::cancelled);
}

TEST(Dial, ToTheStacksOwnAddressIsRefusedWithoutTouchingTheLink) {
    SingleStack host;
    auto result = host.stack().dial({1, kTunnel, 80}, in_seconds(30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Errc::connection_refused);
    EXPECT_TRUE(host.sent().empty());
}

TEST(Dial, AnswerWithResetIsARefusal) {
    StackPair pair;
    auto result = pair.a().dial({1, kAddressB, 81}, in_seconds(30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Errc::connection_refused);
}

TEST(Dial, DeadlineAbandonsTheHalfOpenConnectionWithoutAReset) {
    SingleStack host;
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    auto outcome = start_dial(host.stack(), {1, Ipv4Address{{10, 9, 9, 9}}, 80}, deadline);
    // Far longer than the 1.5 s deadline; it only keeps a dial that never finishes from hanging
    // the test.
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    const auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Errc::timed_out);
    const auto out = host.sent();
    // How many SYNs fit before the deadline depends on the retransmission timer, so only the first
    // is required.
    ASSERT_GE(out.size(), 1u);
    for (const Bytes& p : out) {
        EXPECT_EQ(get8(p, 33), 0x02) << "only SYNs, no reset";
        EXPECT_EQ(get32(p, 24), get32(out[0], 24)) << "retransmissions repeat the ISN";
    }
}

TEST(Dial, StopTokenCancels) {
    // Already stopped, and stopped while waiting.
    SingleStack host;
    std::stop_source early;
    early.request_stop();
    auto now =
        host.stack().dial({1, Ipv4Address{{10, 9, 9, 9}}, 80}, in_seconds(30), early.get_token());
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().code, Errc::cancelled);

    std::stop_source later;
    auto outcome = start_dial(host.stack(), {1, Ipv4Address{{10, 9, 9, 9}}, 80}, in_seconds(60),
                              later.get_token());
    // The dial is under way: its SYN is out and nothing has answered it.
    const auto out = host.sent();
    // Nothing has been collected before this point, so a count of one also shows that the dial
    // stopped in advance sent no SYN.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(get8(out[0], 33), 0x02);
    // A zero wait only polls: the dial must still be pending, or the stop request below would
    // prove nothing.
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    later.request_stop();
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome.get().error().code, Errc::cancelled);
}

TEST(Dial, SynIsRetransmittedWithTheSameSequenceNumber) {
    StackOptions fast;
    fast.initial_rto = 20ms;
    SingleStack host(fast);
    std::stop_source cancel;
    auto outcome = start_dial(host.stack(), {1, Ipv4Address{{10, 9, 9, 9}}, 80}, in_seconds(60),
                              cancel.get_token());
    std::vector<Bytes> syns;
    const testkit::Watchdog bound(30s);
    while (syns.size() < 3 && !bound.fired()) {
        // One wait may return several packets or none, so SYNs are gathered until there are three
        // or the watchdog fires.
        for (auto& p : host.wait_sent(bound.token())) syns.push_back(std::move(p));
    }
    cancel.request_stop();
    ASSERT_GE(syns.size(), 3u);
    for (const Bytes& p : syns) {
        EXPECT_EQ(get8(p, 33), 0x02);
        EXPECT_EQ(get32(p, 24), get32(syns[0], 24));
        // A changed source port would make the peer see a different connection attempt, not a
        // repeat.
        EXPECT_EQ(get16(p, 20), get16(syns[0], 20));
    }
    EXPECT_EQ(outcome.get().error().code, Errc::cancelled);
}

TEST(Retransmission, AcknowledgementsAfterATimeoutCarryTheHighestSequenceSent) {
    // A timeout sends snd_nxt back to the oldest unacknowledged byte, but the
    // peer may hold everything sent: an acknowledgement numbered lower would
    // look to it like an old duplicate and be dropped.
    StackOptions fast;
    fast.initial_rto = 20ms;
    fast.min_rto = 20ms;
    fast.max_rto = 200ms;
    SingleStack host(fast);
    const Ipv4Address server{{10, 9, 9, 9}};
    auto outcome = start_dial(host.stack(), {1, server, 80}, in_seconds(60));
    const testkit::Watchdog bound(30s);
    // Waits for a TCP segment that `match` accepts.
    auto wait_for = [&](auto match) -> std::optional<Bytes> {
        // Segments that do not match are discarded, and so is the rest of the batch behind a
        // match. A caller that needs to see passing segments must record them inside `match`,
        // which receives the packet without its IPv4 header.
        while (!bound.fired()) {
            for (auto& p : host.wait_sent(bound.token())) {
                if (match(std::span<const std::byte>(p).subspan(20))) return std::move(p);
            }
        }
        return std::nullopt;
    };
    const auto payload_of = [](std::span<const std::byte> t) {
        // The upper four bits of byte 12 give the header length in 4-byte words: a value of 5
        // means 20 bytes, so a 520-byte segment carries 500.
        return t.size() - static_cast<std::size_t>(get8(t, 12) >> 4) * 4;
    };

    const auto syn = wait_for([](auto t) { return get8(t, 13) == 0x02; });
    ASSERT_TRUE(syn);
    const std::uint32_t iss = get32(*syn, 24);
    const std::uint32_t peer_iss = 5000;
    TcpFields f;
    f.source_port = 80;
    f.destination_port = get16(*syn, 20);
    f.seq = peer_iss;
    // A SYN takes up one sequence number, so our data starts at iss + 1 and the peer's at 5001.
    f.ack = iss + 1;
    f.flags = 0x12;
    f.options = Bytes{std::byte{2}, std::byte{4}, std::byte{0x01}, std::byte{0xf4}};  // MSS 500
    host.inject(tcp_packet(server, kTunnel, f));
    auto client = outcome.get();
    ASSERT_TRUE(client);

    // The initial window sends several segments; none is acknowledged, so the
    // first is sent again when the timer expires.
    const std::vector<std::byte> data(3000, std::byte{0x5a});
    ASSERT_TRUE((*client)->write_some(data));
    std::uint32_t highest = iss + 1;
    int first_sent = 0;
    ASSERT_TRUE(wait_for([&](auto t) {
        const std::size_t len = payload_of(t);
        if (len == 0) return false;
        const std::uint32_t end = get32(t, 4) + static_cast<std::uint32_t>(len);
        // The signed difference keeps the order right when sequence numbers wrap: 0x10 against
        // 0xfffffff0 gives 32, so 0x10 counts as later.
        if (static_cast<std::int32_t>(end - highest) > 0) highest = end;
        // Matches the first data segment on its second appearance, which is the retransmission.
        // Segments passing before it are rejected but have already raised `highest`.
        return get32(t, 4) == iss + 1 && ++first_sent == 2;
    }));
    // With a single segment outstanding, the position after the resend would equal the highest one
    // sent, and the final check could not tell them apart.
    ASSERT_GT(highest - iss - 1, 500u) << "more than one segment was outstanding";

    // Data from the peer that acknowledges nothing new, then a duplicate of
    // it, which is answered at once with a bare acknowledgement.
    f.seq = peer_iss + 1;
    f.flags = 0x18;
    f.options.clear();
    f.payload = Bytes(10, std::byte{0x33});
    host.inject(tcp_packet(server, kTunnel, f));
    host.inject(tcp_packet(server, kTunnel, f));
    const auto ack = wait_for([&](auto t) {
        // 5000 plus one for the SYN plus ten bytes is 5011. The acknowledgement must carry no
        // payload, since a resent data segment would have an older sequence number.
        return payload_of(t) == 0 && get8(t, 13) == 0x10 && get32(t, 8) == peer_iss + 11;
    });
    ASSERT_TRUE(ack);
    EXPECT_EQ(get32(*ack, 24), highest) << "numbered just past the highest data sent";
    (*client)->close();
}

}  // namespace
}  // namespace tcpip::testing
