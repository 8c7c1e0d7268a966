// What a connection does with segments it did not expect from its peer:
// forged ones from a blind attacker (RFC 5961, RFC 7323 5.3), acknowledgements
// a busy receiving thread would hold for too long, and a peer that keeps a
// closed connection from ever finishing.
#include <gtest/gtest.h>

#include "crafted_connection.hpp"
#include "stack_pair.hpp"
#include "tcp/seq.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;
using tcp::seq_ge;

namespace flags = wire::tcp_flags;
constexpr std::uint32_t kLength = 100;

bool is_bare_ack(const SentSegment& s) {
    return (s.flags & 0x17) == flags::ack && s.payload == 0;
}

/// Reads what the connection holds now, without waiting.
std::size_t read_now(TcpConnection& connection) {
    std::vector<std::byte> buffer(64 * 1024);
    std::size_t total = 0;
    while (const auto n = connection.read_some(buffer)) {
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

/// A segment crafted against the connection's numbers as they stand after
/// the peer's first 100 bytes: `next` is the peer's next sequence number,
/// `una` the first byte of ours it has not acknowledged (nothing is in
/// flight, so also our next), `clock` its timestamp clock.
struct Forged {
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
    std::size_t length;
    std::uint32_t tsval;
};

struct ForgedCase {
    const char* name;
    std::function<Forged(std::uint32_t next, std::uint32_t una, std::uint32_t clock)> make;
    /// Whether the stack answers it with an acknowledgement (a challenge, or
    /// the answer to a segment outside the window); either way it takes nothing.
    bool answered;
};

class ForgedSegment : public ::testing::TestWithParam<ForgedCase> {};

// The peer's data flows before and after the forged segment; the segment
// itself delivers no byte, changes no number and leaves no timestamp behind.
TEST_P(ForgedSegment, IsRefusedAndTheConnectionGoesOn) {
    CraftedConnection peer;
    const std::uint32_t una = peer.iss() + 1;
    const std::uint32_t first = peer.peer_next();
    peer.send(first, kLength, una, flags::ack | flags::psh);
    ASSERT_TRUE(peer.next([&](const SentSegment& s) { return s.ack == first + kLength; }));
    ASSERT_EQ(read_now(peer.connection()), kLength);

    const std::uint32_t next = first + kLength;
    const Forged f = GetParam().make(next, una, peer.peer_clock());
    const std::uint32_t clock = peer.peer_clock();
    peer.advance_peer_clock(f.tsval - clock);
    peer.send(f.seq, f.length, f.ack, f.flags);
    peer.advance_peer_clock(clock - f.tsval);
    const auto answers = peer.collect(300ms);
    std::size_t acks = 0;
    for (const auto& s : answers) {
        EXPECT_EQ(s.flags & flags::rst, 0);
        EXPECT_EQ(s.ack, next) << "the forged segment moved the acknowledgement";
        if (is_bare_ack(s)) ++acks;
    }
    EXPECT_EQ(acks > 0, GetParam().answered);
    EXPECT_EQ(read_now(peer.connection()), 0u) << "a forged byte was delivered";

    peer.advance_peer_clock(50);
    peer.send(next, kLength, una, flags::ack | flags::psh);
    const auto acked = peer.next([&](const SentSegment& s) { return s.ack == next + kLength; }, 5s);
    ASSERT_TRUE(acked) << "the peer's next segment was refused";
    EXPECT_EQ(acked->tsecr, peer.peer_clock());
    EXPECT_EQ(read_now(peer.connection()), kLength);
}

constexpr std::uint32_t k2p28 = 1u << 28;
constexpr std::uint32_t k2p30 = 1u << 30;

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedSegment,
    ::testing::Values(
        ForgedCase{"BareAckFarBehindWithAFutureTimestamp",
                   [](auto next, auto una, auto clock) {
                       return Forged{next - k2p28, una, flags::ack, 0, clock + k2p30};
                   },
                   true},
        ForgedCase{"DataFarBehindWithAFutureTimestamp",
                   [](auto next, auto una, auto clock) {
                       return Forged{next - k2p28, una, flags::ack | flags::psh, 10, clock + k2p30};
                   },
                   true},
        ForgedCase{"DataInOrderWithAnAcknowledgementFarBehind",
                   [](auto next, auto una, auto clock) {
                       return Forged{next, una - k2p30, flags::ack | flags::psh, 10, clock + k2p30};
                   },
                   true},
        ForgedCase{"DataInOrderAcknowledgingWhatWasNeverSent",
                   [](auto next, auto una, auto clock) {
                       return Forged{next, una + k2p28, flags::ack | flags::psh, 10, clock + k2p30};
                   },
                   true},
        ForgedCase{"FinInOrderWithAnAcknowledgementFarBehind",
                   [](auto next, auto una, auto clock) {
                       return Forged{next, una - k2p30, flags::ack | flags::fin, 0, clock};
                   },
                   true},
        ForgedCase{"ResetInTheWindowButNotExact",
                   [](auto next, auto una, auto clock) {
                       return Forged{next + 1000, una, flags::rst | flags::ack, 0, clock};
                   },
                   true},
        ForgedCase{"ResetOutsideTheWindow",
                   [](auto next, auto una, auto clock) {
                       return Forged{next + k2p30, una, flags::rst | flags::ack, 0, clock};
                   },
                   false},
        ForgedCase{"SynInTheWindow",
                   [](auto next, auto, auto clock) {
                       return Forged{next + 5, 0, flags::syn, 0, clock};
                   },
                   true},
        ForgedCase{"SynOutsideTheWindow",
                   [](auto next, auto, auto clock) {
                       return Forged{next + k2p30, 0, flags::syn, 0, clock};
                   },
                   true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ForgedSegment, ARetransmittedDuplicateFromWithinTheWindowStillSetsTheEcho) {
    // The duplicate of the peer's last segment, sent after a silence, is
    // answered with its own timestamp (see the recovery tests); one from far
    // outside any window advertised is answered with the earlier one.
    CraftedConnection peer;
    const std::uint32_t una = peer.iss() + 1;
    const std::uint32_t first = peer.peer_next();
    peer.send(first, kLength, una, flags::ack | flags::psh);
    ASSERT_TRUE(peer.next([&](const SentSegment& s) { return s.ack == first + kLength; }));
    const std::uint32_t before = peer.peer_clock();

    peer.advance_peer_clock(15'000);
    peer.send(first - k2p28, kLength, una, flags::ack | flags::psh);
    auto answer = peer.next([&](const SentSegment& s) { return is_bare_ack(s); }, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tsecr, before);

    peer.send(first, kLength, una, flags::ack | flags::psh);
    answer = peer.next([&](const SentSegment& s) { return is_bare_ack(s); }, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tsecr, peer.peer_clock());
}

// Challenge acknowledgements are limited per connection: a flood at one
// connection does not silence another (a limit shared by every connection
// would let one connection's owner count another's challenges).
TEST(ChallengeAcks, AreLimitedForEachConnectionOnItsOwn) {
    CraftedConnection flooded;
    CraftedConnection other;
    const std::uint32_t next = flooded.peer_next();
    {
        // One batch: the stack reads the time once for all of them.
        const InboundRun run(flooded.host());
        for (std::uint32_t i = 0; i < 50; ++i) {
            flooded.send(next + 10 + i, 0, flooded.iss() + 1, flags::rst | flags::ack);
        }
    }
    std::size_t challenges = 0;
    for (const auto& s : flooded.collect(300ms)) challenges += is_bare_ack(s) ? 1 : 0;
    EXPECT_GE(challenges, 1u);
    EXPECT_LE(challenges, 10u);

    other.send(other.peer_next() + 10, 0, other.iss() + 1, flags::rst | flags::ack);
    EXPECT_TRUE(other.next(is_bare_ack, 5s)) << "the other connection sent no challenge";
}

// A receive buffer filled to a zero window while acknowledgements wait for a
// flush that does not come: the window the reader opens is announced at once,
// and so is the answer to the peer's probe of it.
TEST(HeldAcknowledgement, NeverHoldsBackAWindowUpdateOrTheAnswerToAProbe) {
    StackOptions o;
    o.delayed_ack = 10s;
    CraftedConnection peer(o);
    const std::uint32_t ack = peer.iss() + 1;
    const auto closed = peer.fill_receive_window();
    ASSERT_TRUE(closed) << "the window never closed";
    {
        const InboundRun run(peer.host(), peer.host().flushing());
        // A probe of the closed window, answered at once (its byte taken if
        // the buffer had room the window did not show).
        peer.send(closed->ack, 1, ack);
        ASSERT_TRUE(peer.next([&](const SentSegment& s) { return seq_ge(s.ack, closed->ack); }, 5s))
            << "the answer to a probe of the closed window was held";
    }
    // The reader empties the buffer while the run of batches is still open.
    read_now(peer.connection());
    const auto update = peer.next([](const SentSegment& s) { return s.window > 0; }, 5s);
    ASSERT_TRUE(update) << "the reopened window was not announced";
    {
        const InboundRun run(peer.host(), peer.host().flushing());
        // The announcement was lost: the peer probes again, one byte, which
        // now fits; the answer carries the open window.
        peer.send(update->ack, 1, ack);
    }
    const auto answer =
        peer.next([&](const SentSegment& s) { return s.ack == update->ack + 1; }, 5s);
    ASSERT_TRUE(answer) << "the answer to the probe was held";
    EXPECT_GT(answer->window, 0);
    peer.host().flushing().flush();
}

// A peer that stops reading keeps the connections our user has closed from
// ever sending their last bytes and FIN: each gives up after the orphan time
// limit, and the stack lets go of all of them.
TEST(OrphanedConnection, WhosePeerNeverReadsIsReclaimed) {
    StackOptions options;
    options.orphan_timeout = 500ms;
    options.min_rto = 50ms;
    options.initial_rto = 50ms;
    StackPair pair(options);
    auto listener = pair.b().listen_for_tests({1, kAddressB, 7000});
    ASSERT_TRUE(listener);
    constexpr int kConnections = 20;
    std::vector<std::shared_ptr<TcpConnection>> servers;
    const auto data = pattern(256 * 1024, 3);
    for (int i = 0; i < kConnections; ++i) {
        auto client = pair.a().dial({1, kAddressB, 7000}, in_seconds(10));
        ASSERT_TRUE(client);
        auto server = (*listener)->accept();
        ASSERT_TRUE(server);
        servers.push_back(*server);  // held open, never read
        // More than the server's receive buffer takes, so that the rest and
        // the FIN wait for a window that never opens.
        std::size_t written = 0;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (written < data.size() && std::chrono::steady_clock::now() < until) {
            const auto n = (*client)->write_some(std::span(data).subspan(written));
            if (n && *n > 0) {
                written += *n;
            } else if (written > 96 * 1024) {
                break;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        (*client)->close();
    }
    EXPECT_GT(pair.a().connections_for_tests(), 0u);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pair.a().connections_for_tests() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pair.a().connections_for_tests(), 0u);
    // Each was reset: the peer's side lets go too.
    std::vector<std::byte> buffer(512 * 1024);
    for (auto& server : servers) {
        const auto r = server->read_some(buffer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::connection_reset);
    }
}

}  // namespace
}  // namespace tcpip::testing
