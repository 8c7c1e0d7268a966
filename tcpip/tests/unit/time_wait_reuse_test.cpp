// Whether a new connection may take over a four-tuple held in TIME-WAIT, and
// where its numbers then start, apart from any connection.
#include "tcp/time_wait_reuse.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tcpip::tcp {
namespace {

TEST(TimeWaitReuse, NumbersStartAboveTheOldConnectionsOrTheRecordIsKept) {
    struct Case {
        const char* name;
        TimeWaitRecord old;
        Numbering proposed;
        std::optional<Numbering> expected;
    };
    const Case cases[] = {
        {"without timestamps the record is kept", {false, 1000, 50}, {900'000, 51}, std::nullopt},
        {"numbers already above stay", {true, 1000, 50}, {900'000, 51}, Numbering{900'000, 51}},
        {"the same offset goes one above", {true, 1000, 50}, {900'000, 50}, Numbering{900'000, 51}},
        {"an offset below goes one above", {true, 1000, 50}, {900'000, 7}, Numbering{900'000, 51}},
        {"an ISN at snd.max goes a window above",
         {true, 1000, 50},
         {1000, 51},
         Numbering{1000 + kTimeWaitSequenceGap, 51}},
        {"an ISN below snd.max goes a window above",
         {true, 1000, 50},
         {10, 51},
         Numbering{1000 + kTimeWaitSequenceGap, 51}},
        {"comparisons wrap round: above across zero",
         {true, 0xffff'ff00u, 0xffff'fff0u},
         {0x100, 0x10},
         Numbering{0x100, 0x10}},
        {"comparisons wrap round: half the space ahead is behind",
         {true, 0x10, 0x10},
         {0x8000'0011u, 0x8000'0011u},
         Numbering{0x10 + kTimeWaitSequenceGap, 0x11}},
        {"raised across zero",
         {true, 0xffff'fff0u, 0xffff'ffffu},
         {0xffff'ff00u, 0xffff'ffffu},
         Numbering{0xffff'fff0u + kTimeWaitSequenceGap, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto numbering = numbering_over_time_wait(c.old, c.proposed);
        ASSERT_EQ(numbering.has_value(), c.expected.has_value());
        if (!numbering) continue;
        EXPECT_EQ(numbering->iss, c.expected->iss);
        EXPECT_EQ(numbering->ts_offset, c.expected->ts_offset);
        EXPECT_TRUE(seq_gt(numbering->iss, c.old.snd_max));
        EXPECT_TRUE(seq_gt(numbering->ts_offset, c.old.ts_offset));
    }
}

}  // namespace
}  // namespace tcpip::tcp
