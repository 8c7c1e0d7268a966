// Each of a connection's timers fires at its instant on the stack's clock:
// not a millisecond early, not a millisecond late.
#include <gtest/gtest.h>

#include "crafted_connection.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = CraftedConnection::kPeerMss - 12;

bool is_bare_ack(const SentSegment& s) {
    return (s.flags & 0x17) == 0x10 && s.payload == 0;
}

std::vector<std::byte> bytes(std::size_t n) {
    return std::vector<std::byte>(n, std::byte{0x5a});
}

/// The peer closes its window; then the stack has one segment to send.
void window_closed_with_data_waiting(CraftedConnection& peer) {
    peer.send(peer.peer_next(), 0, peer.iss() + 1, 0x10, 0);
    ASSERT_TRUE(peer.connection().write_some(bytes(kFull)));
}

/// The stack has sent one segment of data, and nothing else is queued.
void one_segment_sent(CraftedConnection& peer) {
    ASSERT_TRUE(peer.connection().write_some(bytes(kFull)));
    ASSERT_TRUE(peer.next([](const SentSegment& s) { return s.payload > 0; }, 0ms));
}

bool first_segment_again(const SentSegment& s, const CraftedConnection& peer) {
    return s.payload > 0 && s.seq == peer.iss() + 1;
}

bool is_probe(const SentSegment& s) {
    return s.payload == 1;
}

struct TimerCase {
    const char* name;
    /// Leaves the connection where the timer starts, at the clock's present.
    std::function<void(CraftedConnection&)> set_up;
    /// The segment the timer sends.
    std::function<bool(const SentSegment&, const CraftedConnection&)> sent;
    std::chrono::milliseconds after;
    /// The round trip the handshake measures.
    std::chrono::milliseconds round_trip{0};
};

class Timer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timer, FiresAtItsInstant) {
    CraftedConnection peer({}, 0, GetParam().round_trip);
    GetParam().set_up(peer);
    const auto match = [&](const SentSegment& s) { return GetParam().sent(s, peer); };
    EXPECT_FALSE(peer.next(match, GetParam().after - 1ms)) << "early";
    EXPECT_TRUE(peer.next(match, 1ms)) << "not at its instant";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timer,
    ::testing::Values(
        // A lone full segment waits for a second one, or the delayed
        // acknowledgement's 40 ms.
        TimerCase{
            "DelayedAcknowledgementOfALoneSegment",
            [](CraftedConnection& peer) { peer.send(peer.peer_next(), kFull, peer.iss() + 1); },
            [](const SentSegment& s, const CraftedConnection& peer) {
                return is_bare_ack(s) && s.ack == peer.peer_next();
            },
            40ms},
        // Held for a flush that never comes: the same 40 ms.
        TimerCase{"AcknowledgementHeldForAFlushThatNeverComes",
                  [](CraftedConnection& peer) {
                      const InboundRun run(peer.host(), peer.host().flushing());
                      for (int i = 0; i < 4; ++i) {
                          peer.send(peer.peer_next(), kFull, peer.iss() + 1);
                      }
                  },
                  [](const SentSegment& s, const CraftedConnection& peer) {
                      return is_bare_ack(s) && s.ack == peer.peer_next();
                  },
                  40ms},
        // The handshake measured next to no round trip: the timeout is the
        // 200 ms floor.
        TimerCase{"FirstRetransmission", one_segment_sent, first_segment_again, 200ms},
        TimerCase{"SecondRetransmissionBacksOff",
                  [](CraftedConnection& peer) {
                      ASSERT_TRUE(peer.connection().write_some(bytes(kFull)));
                      for (int i = 0; i < 2; ++i) {
                          ASSERT_TRUE(
                              peer.next([](const SentSegment& s) { return s.payload > 0; }, 1s));
                      }
                  },
                  first_segment_again, 400ms},
        TimerCase{"FirstWindowProbe", window_closed_with_data_waiting,
                  [](const SentSegment& s, const CraftedConnection&) { return is_probe(s); },
                  200ms},
        TimerCase{"SecondWindowProbeBacksOff",
                  [](CraftedConnection& peer) {
                      window_closed_with_data_waiting(peer);
                      ASSERT_TRUE(peer.next(is_probe, 1s));
                  },
                  [](const SentSegment& s, const CraftedConnection&) { return is_probe(s); },
                  400ms},
        // Closed by the user, its data and FIN kept back by a window that
        // never opens: reset after the orphan's minute.
        TimerCase{"OrphanKeptFromFinishingGivesUp",
                  [](CraftedConnection& peer) {
                      window_closed_with_data_waiting(peer);
                      peer.connection().close();
                  },
                  [](const SentSegment& s, const CraftedConnection& peer) {
                      return (s.flags & 0x04) != 0 && s.seq == peer.iss() + 1;
                  },
                  60s},
        // On a 30 ms path the last two of four segments are lost: two round
        // trips after the acknowledgement of the first two, the last one
        // goes again as a probe (RFC 8985 7), long before the 200 ms timer.
        TimerCase{"TailLossProbeSendsTheLastSegmentAgain",
                  [](CraftedConnection& peer) {
                      ASSERT_TRUE(peer.connection().write_some(bytes(4 * kFull)));
                      ASSERT_EQ(peer.collect(0ms).size(), 4u);
                      peer.advance(30ms);
                      peer.send(peer.peer_next(), 0, peer.iss() + 1 + 2 * kFull);
                  },
                  [](const SentSegment& s, const CraftedConnection& peer) {
                      return s.payload > 0 && s.seq == peer.iss() + 1 + 3 * kFull;
                  },
                  60ms, 30ms},
        // With data the window held back, the probe is the next new segment.
        TimerCase{"TailLossProbeSendsNewDataFirst",
                  [](CraftedConnection& peer) {
                      ASSERT_TRUE(peer.connection().write_some(bytes(5 * kFull)));
                  },
                  [](const SentSegment& s, const CraftedConnection& peer) {
                      return s.payload > 0 && s.seq == peer.iss() + 1 + 4 * kFull;
                  },
                  60ms, 30ms},
        // A lone segment's probe would wait for the peer's delayed
        // acknowledgement too, past the retransmission timer: the timer it is.
        TimerCase{"ALoneSegmentIsLeftToTheRetransmissionTimer", one_segment_sent,
                  first_segment_again, 200ms, 30ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::testing
