// The budget for connection buffers alone: what it grants, refuses and takes
// back, and its default for the memory a process may use.
#include "tcp/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tcpip::tcp {
namespace {

// Takes shares from a BufferBudget and checks both sides of the account: the bytes a share holds
// and the total the budget has charged. A share is granted by share(), enlarged by grow(), and
// gives its bytes back when it is destroyed or reset. Two tables cover growth near the limit and
// the default budget for a given amount of memory.
constexpr std::size_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(BufferBudget, NewBuffersGetWhatTheyAskWhileItFitsAndTheLeastBeyond) {
    BufferBudget budget(200 * kKiB);
    std::vector<BufferBudget::Share> shares;
    for (int i = 0; i < 5; ++i) shares.push_back(budget.share(64 * kKiB, 16 * kKiB));
    // Three shares of 64 KiB charge 192 of 200, so the fourth no longer fits and gets its least of
    // 16, as does the fifth: 224 in all.
    const std::vector<std::size_t> expected{64 * kKiB, 64 * kKiB, 64 * kKiB, 16 * kKiB, 16 * kKiB};
    for (std::size_t i = 0; i < shares.size(); ++i) EXPECT_EQ(shares[i].bytes(), expected[i]) << i;
    // A connection always gets its buffers: the least is charged past the limit.
    EXPECT_EQ(budget.charged(), 224 * kKiB);
}

struct GrowCase {
    const char* name;
    std::size_t limit;
    std::size_t from;
    std::size_t to;
    bool grows;
};

class BufferBudgetGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(BufferBudgetGrowth, ChargesTheDifferenceOrRefusesAndChargesNothing) {
    const GrowCase& c = GetParam();
    BufferBudget budget(c.limit);
    // Asking for the same amount as the least grants c.from whole, even 64 KiB under a limit of
    // 32.
    BufferBudget::Share share = budget.share(c.from, c.from);
    EXPECT_EQ(share.grow(c.to), c.grows);
    // Growing to a smaller size succeeds but keeps the old one: from 64 to 16 KiB, the share still
    // holds 64.
    const std::size_t held = c.grows ? std::max(c.from, c.to) : c.from;
    EXPECT_EQ(share.bytes(), held);
    EXPECT_EQ(budget.charged(), held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferBudgetGrowth,
    ::testing::Values(GrowCase{"within", 256 * kKiB, 64 * kKiB, 128 * kKiB, true},
                      GrowCase{"to_the_limit_exactly", 128 * kKiB, 64 * kKiB, 128 * kKiB, true},
                      GrowCase{"past_the_limit", 127 * kKiB, 64 * kKiB, 128 * kKiB, false},
                      GrowCase{"to_its_own_size_when_spent", 32 * kKiB, 64 * kKiB, 64 * kKiB, true},
                      GrowCase{"never_shrinks", 32 * kKiB, 64 * kKiB, 16 * kKiB, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BufferBudget, WhatAGoneBufferGivesBackLetsAnotherGrow) {
    BufferBudget budget(256 * kKiB);
    BufferBudget::Share a = budget.share(128 * kKiB, 16 * kKiB);
    BufferBudget::Share b = budget.share(64 * kKiB, 16 * kKiB);
    // 192 KiB are charged, and the 128 more that b needs would make 320, over 256.
    EXPECT_FALSE(b.grow(192 * kKiB));
    {
        BufferBudget::Share moved = std::move(a);
        // The moved-from share holds nothing, so its own destruction later returns nothing a
        // second time.
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(budget.charged(), 192 * kKiB) << "a move charges nothing twice";
    }
    EXPECT_EQ(budget.charged(), 64 * kKiB);
    // With only b's 64 KiB charged, the same request now brings the total to 192.
    EXPECT_TRUE(b.grow(192 * kKiB));
    b.reset();
    EXPECT_EQ(budget.charged(), 0u);
}

struct MemoryCase {
    const char* name;
    std::optional<std::uint64_t> memory;
    std::size_t budget;
};

class BufferBudgetDefault : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(BufferBudgetDefault, IsASixteenthOfTheMemoryWithAFloor) {
    EXPECT_EQ(BufferBudget::for_memory(GetParam().memory), GetParam().budget);
}

// A sixteenth of 128 MiB would be 8 MiB; that case expects the floor instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferBudgetDefault,
    ::testing::Values(MemoryCase{"sixteen_gib", 16 * 1024 * kMiB, 1024 * kMiB},
                      MemoryCase{"one_gib", 1024 * kMiB, 64 * kMiB},
                      MemoryCase{"small_cgroup", 128 * kMiB, BufferBudget::kLeast},
                      MemoryCase{"unknown", std::nullopt, BufferBudget::kUnknownMemory}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tcpip::tcp
