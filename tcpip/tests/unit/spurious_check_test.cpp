// The spurious-retransmission check's verdict on the first acknowledgement of
// new data after a retransmission.
#include "tcp/spurious_check.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

// Arms the check with the state kept from before a retransmission, then judges one echoed
// timestamp against the time of that retransmission. Only a strictly older echo returns the kept
// state, and any judgement uses the check up.
TEST(SpuriousRetransmissionCheck, AnEchoOlderThanTheRetransmissionShowsItSpuriousOnce) {
    constexpr std::uint32_t wrap = 0xffff'fff0;
    struct Case {
        const char* name;
        std::uint32_t retransmitted_at;
        std::optional<std::uint32_t> echo;
        bool spurious;
    };
    // In the last row the echo 0xfffffff0 is 32 ticks before 0x10, though larger as a plain
    // number.
    const Case cases[] = {
        {"older echo", 1000, 999, true},
        {"the retransmission's own", 1000, 1000, false},
        {"newer echo", 1000, 1001, false},
        {"no echo of ours", 1000, std::nullopt, false},
        {"older across the wrap", 0x10, wrap, true},
    };
    for (const auto& c : cases) {
        SpuriousRetransmissionCheck check;
        const SpuriousCheck kept{
            SpuriousCheck::After::timeout, c.retransmitted_at, {20'000, 10'000}, 5000};
        check.arm(kept);
        EXPECT_TRUE(check.pending()) << c.name;
        const auto verdict = check.judge(c.echo);
        EXPECT_EQ(verdict.has_value(), c.spurious) << c.name;
        if (verdict) {
            EXPECT_EQ(verdict->window.cwnd, kept.window.cwnd) << c.name;
            EXPECT_EQ(verdict->window.ssthresh, kept.window.ssthresh) << c.name;
            EXPECT_EQ(verdict->recover, kept.recover) << c.name;
        }
        EXPECT_FALSE(check.pending()) << c.name << ": used up";
        // Asking again with the same echo gives nothing, so the window can't be restored twice.
        EXPECT_EQ(check.judge(c.echo), std::nullopt) << c.name;
    }
    SpuriousRetransmissionCheck cleared;
    cleared.arm({SpuriousCheck::After::fast_retransmit, 1000, {1, 1}, 1});
    cleared.clear();
    // Echo 1 is older than 1000 and would have been judged spurious without the clear().
    EXPECT_EQ(cleared.judge(1), std::nullopt);
}

}  // namespace
}  // namespace tcpip::tcp
