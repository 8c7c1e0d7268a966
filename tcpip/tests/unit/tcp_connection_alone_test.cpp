// A connection driven alone, with no stack: a recording host takes the
// segments it describes and the deadlines it asks for, and every call comes
// with its instant. The handshake, the retransmission of a SYN and the
// payload views of data segments are checked on exact instants, and so is
// the repair of a loss that a timeout would otherwise find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crafted_connection.hpp"
#include "tcp/connection.hpp"

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using namespace wire::tcp_flags;
using Clock = std::chrono::steady_clock;
using testing::Bytes;

const Clock::time_point kEpoch = Clock::time_point{} + 10h;
const Clock::time_point kStart = kEpoch + 5s;
constexpr std::uint32_t kIss = 1'000;
constexpr std::uint32_t kTsOffset = 77;
constexpr std::uint32_t kPeerIss = 900'000;
constexpr std::uint16_t kMss = 1460;
const FullAddress kLocal{1, Ipv4Address{{198, 18, 0, 1}}, 40'000};
const FullAddress kRemote{1, Ipv4Address{{198, 19, 0, 1}}, 80};

/// A segment as described, its payload copied out of the views.
struct Described {
    SegmentOut segment;
    std::string payload;
};

class RecordingHost final : public ConnectionHost {
  public:
    std::optional<std::size_t> send(const SegmentOut& s, Batch*) override {
        Described d{s, {}};
        for (const auto piece : s.payload) {
            d.payload.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        }
        d.segment.payload = {};  // the views do not outlive the call
        sent.push_back(std::move(d));
        return s.payload_length();
    }
    void schedule(std::weak_ptr<TimerTarget>, Clock::time_point when) override {
        scheduled.push_back(when);
    }
    Clock::time_point now(Batch&) const override { return time; }
    bool batch_holds(const Batch&) const override { return false; }
    void call_at_batch_end(Batch&, std::shared_ptr<BatchEndListener>) override {}
    std::uint16_t advertised_mss() const override { return kMss; }
    BufferBudget& buffer_budget() override { return budget_; }
    std::optional<PathMtuSearch::Learnt> path_mtu(const Ipv4Address&) const override {
        return std::nullopt;
    }
    void remember_path_mtu(const Ipv4Address&,
                           const std::optional<PathMtuSearch::Learnt>&) override {}
    void remove(const FlowKey&, const Connection*) override { removed = true; }

    std::vector<Described> sent;
    std::vector<Clock::time_point> scheduled;
    Clock::time_point time = kStart;
    bool removed = false;

  private:
    BufferBudget budget_{64 * 1024 * 1024};
};

std::uint32_t ts_at(Clock::time_point t) {
    return static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(t - kEpoch).count()) +
           kTsOffset;
}

/// The peer's SYN-ACK (MSS 1460, window scale 7, timestamps) answering a SYN
/// stamped `echo`, parsed in `storage`.
wire::TcpSegment syn_ack(Bytes& storage, std::uint32_t echo) {
    Bytes options{std::byte{2}, std::byte{4}, std::byte{kMss >> 8}, std::byte{kMss & 0xff},
                  std::byte{1}, std::byte{3}, std::byte{3},         std::byte{7}};
    const Bytes ts = testing::timestamp_option(5'000, echo);
    options.insert(options.end(), ts.begin(), ts.end());
    auto f = testing::segment(kPeerIss, syn | ack, kIss + 1, 0, options);
    f.source_port = kRemote.port;
    f.destination_port = kLocal.port;
    storage = testing::tcp_packet(kRemote.address, kLocal.address, f);
    return *wire::TcpSegment::parse(std::span<const std::byte>(storage).subspan(20),
                                    kRemote.address, kLocal.address);
}

struct Fixture {
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<Connection> connection = std::make_shared<Connection>(
        host, ConnectionSettings{.epoch = kEpoch}, FlowKey{}, kLocal, kRemote, kIss, kTsOffset);
    std::optional<std::expected<std::shared_ptr<TcpConnection>, Error>> dialled;

    void dial() {
        Batch batch;
        connection->start_dial(
            kStart + 30s, {}, [this](auto outcome) { dialled = std::move(outcome); }, batch,
            kStart);
    }
};

TEST(ConnectionAlone, TheHandshakeIsDescribedOnTheInstantsGiven) {
    Fixture f;
    f.dial();
    ASSERT_EQ(f.host->sent.size(), 1u);
    const SegmentOut& s = f.host->sent[0].segment;
    EXPECT_EQ(s.flags, syn);
    EXPECT_EQ(s.seq, kIss);
    EXPECT_EQ(s.local, kLocal);
    EXPECT_EQ(s.remote, kRemote);
    ASSERT_TRUE(s.syn_options);
    EXPECT_EQ(s.syn_options->mss, kMss);
    EXPECT_EQ(s.syn_options->window_scale, kWindowScale);
    ASSERT_TRUE(s.syn_options->timestamps);
    EXPECT_EQ(s.syn_options->timestamps->value, ts_at(kStart)) << "from the epoch given";
    EXPECT_EQ(s.syn_options->timestamps->echo_reply, 0u);
    EXPECT_FALSE(s.timestamps);
    EXPECT_EQ(f.host->scheduled, std::vector{kStart + 1s}) << "the initial timeout";

    Bytes storage;
    Batch batch;
    const auto answered = kStart + 30ms;
    f.connection->on_segment(syn_ack(storage, ts_at(kStart)), batch, answered);
    ASSERT_TRUE(f.dialled && *f.dialled) << "the dial completed";
    ASSERT_EQ(f.host->sent.size(), 2u);
    const SegmentOut& a = f.host->sent[1].segment;
    EXPECT_EQ(a.flags, ack);
    EXPECT_EQ(a.seq, kIss + 1);
    EXPECT_EQ(a.ack, kPeerIss + 1);
    EXPECT_FALSE(a.syn_options);
    ASSERT_TRUE(a.timestamps);
    EXPECT_EQ(a.timestamps->value, ts_at(answered));
    EXPECT_EQ(a.timestamps->echo_reply, 5'000u);
    EXPECT_EQ(f.host->sent[1].payload, "");
    f.dialled.reset();  // the handle closes the connection
}

TEST(ConnectionAlone, AnUnansweredSynGoesAgainWhenTheTimerFiresAndBacksOff) {
    Fixture f;
    f.dial();
    // The timer's actions are timed by the host's clock, as the worker's are.
    f.host->time = kStart + 999ms;
    f.connection->on_timer(kStart + 999ms);
    EXPECT_EQ(f.host->sent.size(), 1u) << "not due yet";
    f.host->time = kStart + 1s;
    f.connection->on_timer(kStart + 1s);
    ASSERT_EQ(f.host->sent.size(), 2u);
    EXPECT_EQ(f.host->sent[1].segment.flags, syn);
    EXPECT_EQ(f.host->sent[1].segment.seq, kIss);
    EXPECT_EQ(f.host->sent[1].segment.syn_options->timestamps->value, ts_at(kStart + 1s));
    EXPECT_EQ(f.host->scheduled.back(), kStart + 3s) << "twice the timeout";
    f.host->time = kStart + 30s;
    f.connection->on_timer(kStart + 30s);
    ASSERT_TRUE(f.dialled);
    EXPECT_FALSE(*f.dialled) << "the dial's deadline";
    EXPECT_TRUE(f.host->removed);
}

TEST(ConnectionAlone, DataSegmentsCarryViewsOfTheSendBuffer) {
    Fixture f;
    f.dial();
    Bytes storage;
    {
        Batch batch;
        f.connection->on_segment(syn_ack(storage, ts_at(kStart)), batch, kStart + 30ms);
    }
    ASSERT_TRUE(f.dialled && *f.dialled);
    const std::size_t before = f.host->sent.size();
    std::string written(3'000, '\0');
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>('a' + i % 26);
    Batch batch;
    auto reserved = f.connection->reserve_write(written.size());
    ASSERT_TRUE(reserved);
    auto [first, second] = reserved->room;
    std::memcpy(first.data(), written.data(), first.size());
    std::memcpy(second.data(), written.data() + first.size(), second.size());
    const auto wrote =
        f.connection->commit_write(std::move(*reserved), written.size(), batch, kStart + 31ms);
    ASSERT_EQ(wrote, written.size());
    std::string sent;
    std::uint32_t seq = kIss + 1;
    const std::uint32_t mss = kMss - wire::kTimestampOptionLength;
    for (std::size_t i = before; i < f.host->sent.size(); ++i) {
        const auto& d = f.host->sent[i];
        EXPECT_EQ(d.segment.seq, seq);
        EXPECT_LE(d.payload.size(), mss);
        seq += static_cast<std::uint32_t>(d.payload.size());
        sent += d.payload;
    }
    EXPECT_EQ(sent, written) << "the initial window takes all three thousand bytes";
    EXPECT_EQ(f.host->sent.back().segment.flags, ack | psh);
    f.dialled.reset();
}

/// The peer's segment: `length` bytes at `offset` past its SYN, acknowledging
/// `acked` bytes past ours, echoing `echo`, parsed in `storage`.
wire::TcpSegment peer_segment(Bytes& storage, std::uint32_t offset, std::size_t length,
                              std::uint32_t acked, std::uint32_t echo) {
    auto f = testing::segment(kPeerIss + 1 + offset, ack, kIss + 1 + acked, length,
                              testing::timestamp_option(5'001, echo));
    f.source_port = kRemote.port;
    f.destination_port = kLocal.port;
    storage = testing::tcp_packet(kRemote.address, kLocal.address, f);
    return *wire::TcpSegment::parse(std::span<const std::byte>(storage).subspan(20),
                                    kRemote.address, kLocal.address);
}

wire::TcpSegment peer_data(Bytes& storage, std::uint32_t offset, std::size_t length,
                           std::uint32_t echo) {
    return peer_segment(storage, offset, length, 0, echo);
}

TEST(ConnectionAlone, DuplicateAcknowledgementsCarryTheSameWindowOnEveryPath) {
    // Three segments arrive in order, then the fifth and sixth with the
    // fourth missing; between the two the reader takes what is in order,
    // which frees more than a segment of room. Both acknowledgements name
    // the hole; the sender counts them as duplicates only if the window
    // they carry is the same (RFC 5681 section 2).
    struct Case {
        const char* name;
        Clock::duration answer_after;  // the round trip the SYN-ACK shows
    };
    const Case cases[] = {{"a sub-millisecond path", 0ms}, {"a 30 ms path", 30ms}};
    constexpr std::uint32_t kFull = kMss - wire::kTimestampOptionLength;
    for (const Case& c : cases) {
        Fixture f;
        f.dial();
        Bytes storage;
        auto t = kStart + c.answer_after;
        {
            Batch batch;
            f.connection->on_segment(syn_ack(storage, ts_at(kStart)), batch, t);
        }
        ASSERT_TRUE(f.dialled && *f.dialled) << c.name;
        const auto arrive = [&](std::uint32_t index) {
            t += 1ms;
            f.host->time = t;
            Batch batch;
            f.connection->on_segment(peer_data(storage, index * kFull, kFull, ts_at(t - 1ms)),
                                     batch, t);
        };
        for (std::uint32_t i = 0; i < 3; ++i) arrive(i);
        const std::size_t before = f.host->sent.size();
        arrive(4);
        ASSERT_EQ(f.host->sent.size(), before + 1) << c.name << ": out of order, at once";
        const SegmentOut first = f.host->sent.back().segment;
        {
            Batch batch;
            std::size_t taken = 0;
            const auto read = f.connection->read_with(
                [&](std::span<const std::byte> a, std::span<const std::byte> b) {
                    taken = a.size() + b.size();
                    return taken;
                },
                batch, t);
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(taken, 3 * kFull) << c.name;
        }
        arrive(5);
        const SegmentOut second = f.host->sent.back().segment;
        EXPECT_EQ(first.ack, kPeerIss + 1 + 3 * kFull) << c.name;
        EXPECT_EQ(second.ack, first.ack) << c.name;
        EXPECT_EQ(second.window, first.window) << c.name;
        f.dialled.reset();
    }
}

wire::TcpSegment peer_ack(Bytes& storage, std::uint32_t acked, std::uint32_t echo) {
    return peer_segment(storage, 0, 0, acked, echo);
}

/// A connection dialled on a path of `round_trip` that has written
/// `segments` full segments at `t`; the initial window sends three.
struct Sending : Fixture {
    static constexpr std::uint32_t kFull = kMss - wire::kTimestampOptionLength;
    Bytes storage;
    Clock::time_point t;
    std::size_t first_data = 0;

    Sending(std::uint32_t segments, Clock::duration round_trip) : t(kStart + round_trip) {
        dial();
        {
            Batch batch;
            connection->on_segment(syn_ack(storage, ts_at(kStart)), batch, t);
        }
        first_data = host->sent.size();
        Batch batch;
        const std::size_t size = segments * kFull;
        auto reserved = connection->reserve_write(size);
        auto [a, b] = reserved->room;
        std::memset(a.data(), 'x', a.size());
        std::memset(b.data(), 'x', b.size());
        connection->commit_write(std::move(*reserved), size, batch, t);
    }
    ~Sending() { dialled.reset(); }

    void at(Clock::time_point when) { t = host->time = when; }
    void acked(std::uint32_t bytes) {
        Batch batch;
        connection->on_segment(peer_ack(storage, bytes, ts_at(kStart)), batch, t);
    }
    /// The timers the connection asks for, each fired when it asked, until
    /// one sends something; when that was.
    Clock::time_point fire_next_timer() {
        const std::size_t sent = host->sent.size();
        for (int i = 0; i < 4 && host->sent.size() == sent; ++i) {
            at(std::max(t, host->scheduled.back()));
            connection->on_timer(t);
        }
        return t;
    }
    const SegmentOut& last_sent() const { return host->sent.back().segment; }
};

TEST(ConnectionAlone, ALostRepairGoesAgainAfterATimeoutEstimateNotTheRetransmissionTimeout) {
    // On a sub-millisecond path, five segments, three in the initial
    // window; the first is acknowledged, which lets the last two out, and
    // the second is lost: the next three set off duplicates, and fast
    // retransmit. Its repair is lost too, and nothing else is left to send,
    // so no duplicate will tell.
    Sending s(5, 500us);
    ASSERT_EQ(s.host->sent.size(), s.first_data + 3);
    s.at(s.t + 1ms);
    s.acked(Sending::kFull);
    ASSERT_EQ(s.host->sent.size(), s.first_data + 5);
    for (int i = 0; i < 3; ++i) s.acked(Sending::kFull);
    const std::uint32_t hole = kIss + 1 + Sending::kFull;
    ASSERT_EQ(s.last_sent().seq, hole) << "fast retransmit";
    const auto repaired = s.t;
    const std::size_t before = s.host->sent.size();

    const auto again = s.fire_next_timer();
    ASSERT_EQ(s.host->sent.size(), before + 1);
    EXPECT_EQ(s.last_sent().seq, hole);
    EXPECT_EQ(s.host->sent.back().payload.size(), Sending::kFull);
    EXPECT_LT(again - repaired, 20ms) << "long before the retransmission timer's 200 ms floor";
    EXPECT_GE(again - repaired, 1ms) << "not before the round trip could answer it";
}

TEST(ConnectionAlone, ADuplicateAnsweringATailLossProbeRepairsAtOnce) {
    // On a 30 ms path, three segments; the first is acknowledged, then
    // nothing: the tail-loss probe sends the last one again. The duplicate
    // it sets off says the second is missing; no third duplicate would come
    // to tell.
    Sending s(3, 30ms);
    ASSERT_EQ(s.host->sent.size(), s.first_data + 3);
    s.at(s.t + 31ms);
    s.acked(Sending::kFull);
    const std::size_t before = s.host->sent.size();
    s.fire_next_timer();
    ASSERT_EQ(s.host->sent.size(), before + 1) << "the probe";
    EXPECT_EQ(s.last_sent().seq, kIss + 1 + 2 * Sending::kFull) << "the last segment again";

    s.at(s.t + 30ms);
    s.acked(Sending::kFull);
    ASSERT_EQ(s.host->sent.size(), before + 2) << "one duplicate is enough after a probe";
    EXPECT_EQ(s.last_sent().seq, kIss + 1 + Sending::kFull) << "the hole at snd.una";
}

}  // namespace
}  // namespace tcpip::tcp
