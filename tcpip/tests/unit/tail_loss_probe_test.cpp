// The tail-loss probe's rules on exact instants: when it is due, once per
// episode, and what the acknowledgement that ends the episode says.
#include "tcp/tail_loss_probe.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An hour past the clock's zero, so no instant here can equal a default-constructed time point.
const Clock::time_point kStart = Clock::time_point{} + 1h;
constexpr std::uint32_t kMss = 1000;

TEST(TailLossProbe, DueTwoRoundTripsOnPlusADelayedAckForALoneSegmentBeforeTheTimer) {
    struct Case {
        const char* name;
        bool eligible;
        std::uint32_t flight;
        // Offsets from kStart; none means no retransmission timer is running, and for due_in that
        // no probe is due.
        std::optional<Clock::duration> rto_in;
        std::optional<Clock::duration> due_in;
    };
    // With a 30 ms round trip, two of them make 60 ms; a flight of one kMss adds 200 ms for the
    // delayed acknowledgement, hence 260 ms. The probe must come strictly before the timer: 250 ms
    // beats 260 ms, and a tie at 60 ms also leaves no probe.
    const Case cases[] = {
        {"a flight of segments", true, 10 * kMss, 1s, 60ms},
        {"a lone segment", true, kMss, 1s, 260ms},
        {"the timer comes first", true, kMss, 250ms, std::nullopt},
        {"the timer comes at the same time", true, 10 * kMss, 60ms, std::nullopt},
        {"not eligible", false, 10 * kMss, 1s, std::nullopt},
        {"no timer", true, 10 * kMss, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const TailLossProbe probe;
        const auto rto_at = c.rto_in ? std::optional(kStart + *c.rto_in) : std::nullopt;
        const auto due = probe.deadline(c.eligible, kStart, 30ms, c.flight, kMss, rto_at);
        if (c.due_in) {
            EXPECT_EQ(due, kStart + *c.due_in) << c.name;
        } else {
            EXPECT_EQ(due, std::nullopt) << c.name;
        }
    }
}

TEST(TailLossProbe, OneProbePerEpisodeAndAnEchoOfItsRetransmissionTellsOfALoss) {
    using Verdict = TailLossProbe::Verdict;
    struct Case {
        const char* name;
        std::optional<std::uint32_t> retransmitted_at;  // none: sent as new data
        std::optional<std::uint32_t> echo;
        bool recovering;
        Verdict verdict;
    };
    // The retransmission is stamped 500. An echo of 500 or later shows that the retransmission was
    // what arrived, so the original was lost; 499 comes from something sent earlier and proves no
    // loss. New data has no original that could have been lost, so even an echo of 500 says
    // nothing.
    const Case cases[] = {
        {"echoes the retransmission", 500, 500, false, Verdict::repaired_a_loss},
        {"echoes later", 500, 510, false, Verdict::repaired_a_loss},
        {"echoes the original", 500, 499, false, Verdict::none},
        {"no echo of ours", 500, std::nullopt, false, Verdict::none},
        {"in recovery", 500, 500, true, Verdict::none},
        {"new data probed", std::nullopt, 500, false, Verdict::none},
    };
    for (const auto& c : cases) {
        TailLossProbe probe;
        if (c.retransmitted_at) {
            probe.sent_retransmission(*c.retransmitted_at);
        } else {
            probe.sent_new_data();
        }
        EXPECT_TRUE(probe.sent()) << c.name;
        // The same arguments give 60 ms on a probe not yet sent, so only the earlier send can
        // withhold the deadline.
        EXPECT_EQ(probe.deadline(true, kStart, 30ms, 10 * kMss, kMss, kStart + 1s), std::nullopt)
            << c.name << ": one probe per episode";
        EXPECT_EQ(probe.end_episode(c.echo, c.recovering), c.verdict) << c.name;
        EXPECT_FALSE(probe.sent()) << c.name;
        // The first call cleared the episode, so the same echo cannot report one loss twice.
        EXPECT_EQ(probe.end_episode(c.echo, c.recovering), Verdict::none) << c.name << ": ended";
    }
    TailLossProbe timed_out;
    timed_out.sent_retransmission(500);
    // Drops the stamp of 500, so the matching echo below no longer counts as a repair, and a new
    // probe may be scheduled.
    timed_out.forget();
    EXPECT_EQ(timed_out.end_episode(500, false), Verdict::none) << "a timeout ends the episode";
    EXPECT_EQ(timed_out.deadline(true, kStart, 30ms, 10 * kMss, kMss, kStart + 1s), kStart + 60ms);
}

}  // namespace
}  // namespace tcpip::tcp
