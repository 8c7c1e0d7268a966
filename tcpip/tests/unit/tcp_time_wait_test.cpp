// A dial whose only free source port is held by a TIME-WAIT record: taken
// over when the old connection had timestamps and its user let go of it,
// with numbers above the old connection's, the record ending without a
// trace; otherwise the dial finds no port. The stack has one source port and
// runs on a manual clock; the far end is played by hand.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "crafted_connection.hpp"
#include "single_stack.hpp"
#include "tcp/seq.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4Address kServer{{10, 9, 9, 9}};
constexpr std::uint16_t kServerPort = 80;
constexpr std::uint16_t kOnlyPort = 40000;
constexpr std::uint8_t kSyn = 0x02, kFin = 0x01, kRst = 0x04, kAck = 0x10;

/// A segment the stack sent, with its source port.
struct Sent {
    SentSegment segment;
    std::uint16_t port = 0;
};

/// The stack with a single source port, and the far end's side by hand.
class OnePortHost {
  public:
    OnePortHost() : clock_(std::make_shared<ManualClock>()), host_(options(clock_)) {}

    Stack& stack() { return host_.stack(); }
    ManualClock& clock() { return *clock_; }

    using Outcome = std::future<std::expected<std::shared_ptr<TcpConnection>, Error>>;
    Outcome dial() {
        auto promise =
            std::make_shared<std::promise<std::expected<std::shared_ptr<TcpConnection>, Error>>>();
        auto outcome = promise->get_future();
        host_.stack().async_dial({1, kServer, kServerPort}, clock_->now() + 30s, {},
                                 [promise](auto r) { promise->set_value(std::move(r)); });
        return outcome;
    }

    /// What the stack has sent since the last call.
    std::vector<Sent> sent() {
        std::vector<Sent> all;
        for (const Bytes& p : host_.sent()) {
            if (get8(p, 9) != 6) continue;
            const auto tcp = std::span<const std::byte>(p).subspan(header_length_of(p));
            all.push_back({parse_sent(p), get16(tcp, 0)});
        }
        return all;
    }

    /// A segment of the far end to `port`, with its timestamp if `ts`.
    void inject(std::uint16_t port, std::uint32_t seq, std::uint8_t flags, std::uint32_t ack,
                std::optional<std::pair<std::uint32_t, std::uint32_t>> ts, bool syn = false) {
        TcpFields f;
        f.source_port = kServerPort;
        f.destination_port = port;
        f.seq = seq;
        f.ack = ack;
        f.flags = flags;
        if (syn) f.options = {std::byte{2}, std::byte{4}, std::byte{0x03}, std::byte{0xe8}};
        if (ts) {
            const Bytes o = timestamp_option(ts->first, ts->second);
            f.options.insert(f.options.end(), o.begin(), o.end());
        }
        host_.inject(tcp_packet(kServer, kTunnel, f));
    }

  private:
    static StackOptions options(std::shared_ptr<ManualClock> clock) {
        StackOptions o;
        o.first_ephemeral_port = kOnlyPort;
        o.last_ephemeral_port = kOnlyPort;
        o.clock = std::move(clock);
        return o;
    }

    std::shared_ptr<ManualClock> clock_;
    SingleStack host_;
};

/// The far end's numbers for one connection.
struct FarEnd {
    std::uint32_t iss;
    std::uint32_t clock;
    bool timestamps;

    std::optional<std::pair<std::uint32_t, std::uint32_t>> ts(std::uint32_t echo) const {
        if (!timestamps) return std::nullopt;
        return std::pair{clock, echo};
    }
};

/// Where one connection stood when its TIME-WAIT began.
struct Ended {
    std::shared_ptr<TcpConnection> connection;
    std::uint32_t snd_max = 0;
    std::uint32_t last_tsval = 0;
    std::uint32_t peer_next = 0;
};

/// Opens a connection, sends `data` bytes, has the stack close first (or only
/// end its writing, keeping the connection, when `let_go` is false) and the
/// far end close after it: the stack is left in TIME-WAIT.
Ended run_to_time_wait(OnePortHost& host, FarEnd peer, std::size_t data, bool let_go) {
    Ended ended;
    auto outcome = host.dial();
    const auto syns = host.sent();
    EXPECT_EQ(syns.size(), 1u);
    if (syns.empty()) return ended;
    const SentSegment syn = syns[0].segment;
    host.inject(kOnlyPort, peer.iss, kSyn | kAck, syn.seq + 1, peer.ts(syn.tsval.value_or(0)),
                true);
    auto connected = outcome.get();
    EXPECT_TRUE(connected);
    if (!connected) return ended;
    ended.connection = *connected;
    const std::vector<std::byte> bytes(data, std::byte{0x42});
    EXPECT_TRUE(ended.connection->write_all(bytes));
    // Each flight is acknowledged whole until every byte has gone.
    const std::uint32_t sent_to = syn.seq + 1 + static_cast<std::uint32_t>(data);
    std::uint32_t acked = syn.seq + 1;
    for (int round = 0; round < 20 && acked != sent_to; ++round) {
        std::uint32_t echo = 0;
        for (const auto& s : host.sent()) {
            echo = s.segment.tsval.value_or(0);
            const std::uint32_t end = s.segment.seq + static_cast<std::uint32_t>(s.segment.payload);
            if (tcp::seq_gt(end, acked)) acked = end;
        }
        host.clock().advance(1ms);
        ++peer.clock;
        host.inject(kOnlyPort, peer.iss + 1, kAck, acked, peer.ts(echo));
    }
    EXPECT_EQ(acked, sent_to);
    if (let_go) {
        ended.connection->close();
    } else {
        EXPECT_TRUE(ended.connection->shutdown_write());
    }
    const auto fins = host.sent();
    EXPECT_FALSE(fins.empty());
    if (fins.empty()) return ended;
    EXPECT_TRUE(fins.back().segment.flags & kFin);
    host.clock().advance(1ms);
    ++peer.clock;
    host.inject(kOnlyPort, peer.iss + 1, kFin | kAck, sent_to + 1,
                peer.ts(fins.back().segment.tsval.value_or(0)));
    const auto last = host.sent();
    EXPECT_EQ(last.size(), 1u);
    if (last.empty()) return ended;
    EXPECT_EQ(last[0].segment.flags, kAck);
    EXPECT_EQ(last[0].segment.ack, peer.iss + 2) << "the far end's FIN is acknowledged";
    ended.snd_max = sent_to + 1;
    ended.last_tsval = last[0].segment.tsval.value_or(0);
    ended.peer_next = peer.iss + 2;
    return ended;
}

TEST(TimeWait, ADialTakesOverTheOnlyPortOnlyFromARecordWithTimestampsItsUserLetGo) {
    struct Case {
        const char* name;
        bool timestamps;
        bool let_go;
        bool taken_over;
    };
    const Case cases[] = {
        {"timestamps, let go", true, true, true},
        {"no timestamps", false, true, false},
        {"timestamps, still held by its user", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnePortHost host;
        const FarEnd old_peer{5000, 100, c.timestamps};
        // Enough data that the old connection's numbers move on a long way.
        const Ended old = run_to_time_wait(host, old_peer, 20'000, c.let_go);
        ASSERT_TRUE(old.connection);
        ASSERT_EQ(host.stack().connections_for_tests(), 1u) << "the TIME-WAIT record";

        // The same millisecond: the stack's clock gives the new connection
        // no TSval above the old one's by itself.
        auto outcome = host.dial();
        if (!c.taken_over) {
            ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
            const auto refused = outcome.get();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code, Errc::no_ports);
            EXPECT_TRUE(host.sent().empty());
            EXPECT_EQ(host.stack().connections_for_tests(), 1u);
            continue;
        }
        const auto syns = host.sent();
        ASSERT_EQ(syns.size(), 1u);
        const SentSegment syn = syns[0].segment;
        EXPECT_EQ(syn.flags, kSyn);
        EXPECT_EQ(syns[0].port, kOnlyPort);
        EXPECT_TRUE(tcp::seq_gt(syn.seq, old.snd_max)) << "the ISN lies above the old snd.max";
        ASSERT_TRUE(syn.tsval);
        EXPECT_TRUE(tcp::seq_gt(*syn.tsval, old.last_tsval))
            << "the TSval lies above the old connection's last";
        EXPECT_EQ(host.stack().connections_for_tests(), 1u) << "the record is gone";

        // A far end whose sequence numbers have not moved past the old
        // connection's: only the timestamps tell its old segments apart.
        const FarEnd new_peer{old_peer.iss - 100, old_peer.clock + 50, true};
        host.inject(kOnlyPort, new_peer.iss, kSyn | kAck, syn.seq + 1, new_peer.ts(*syn.tsval),
                    true);
        auto connected = outcome.get();
        ASSERT_TRUE(connected);
        const auto acks = host.sent();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].segment.flags, kAck);

        // The old far end's FIN again, with its old timestamp: an old
        // duplicate, inside the new connection's window. PAWS drops it; the
        // answer is an acknowledgement of the new connection's numbers, not
        // a reset.
        host.inject(kOnlyPort, old.peer_next - 1, kFin | kAck, old.snd_max,
                    old_peer.ts(old.last_tsval));
        const auto answer = host.sent();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].segment.flags, kAck);
        EXPECT_EQ(answer[0].segment.seq, syn.seq + 1);
        EXPECT_EQ(answer[0].segment.ack, new_peer.iss + 1);
        std::array<std::byte, 16> buffer{};
        const auto read = (*connected)->read_some(buffer);
        ASSERT_FALSE(read) << "no end of stream taken from the old connection";
        EXPECT_EQ(read.error().code, Errc::would_block);

        // The old record's deadline passes without a trace, and the new
        // connection works on.
        host.clock().advance(61s);
        for (const auto& s : host.sent()) EXPECT_FALSE(s.segment.flags & kRst);
        const std::array<std::byte, 10> data{};
        ASSERT_TRUE((*connected)->write_some(data));
        const auto out = host.sent();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().segment.seq, syn.seq + 1);
        EXPECT_EQ(out.back().segment.payload, data.size());
        EXPECT_EQ(host.stack().connections_for_tests(), 1u);
        (*connected)->close();
    }
}

}  // namespace
}  // namespace tcpip::testing
