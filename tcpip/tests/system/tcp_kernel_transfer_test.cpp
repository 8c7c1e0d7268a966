// Bulk transfers between the stack and the Linux kernel's TCP over a TUN
// device, on a clean link and on one that loses, reorders or duplicates
// packets. Every byte is checked against the sender's pattern.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "kernel_link.hpp"
#include "kernel_sockets.hpp"
#include "stack_streams.hpp"
#include "testkit/case_name.hpp"
#include "testkit/on_failure.hpp"
#include "testkit/watchdog.hpp"

namespace tcpip::systest {
namespace {

using namespace testkit;

constexpr std::uint64_t MiB = 1024 * 1024;

struct TransferCase {
    const char* name;
    std::uint64_t kernel_to_stack;
    std::uint64_t stack_to_kernel;
    KernelLinkOptions link;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class KernelTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(KernelTransfer, EveryByteArrivesInOrderBothWays) {
    const TransferCase& c = GetParam();
    // Counts what the conditioners did, so a pattern that never fires shows.
    std::atomic<std::uint64_t> altered_to_stack{0}, altered_to_kernel{0};
    const auto counting = [](Conditioner inner,
                             std::atomic<std::uint64_t>& altered) -> Conditioner {
        if (!inner) return {};
        return [inner = std::move(inner), &altered](std::span<const std::byte> p, std::uint64_t i) {
            const Fate fate = inner(p, i);
            if (fate != Fate::pass) altered.fetch_add(1, std::memory_order_relaxed);
            return fate;
        };
    };
    auto link = KernelLink::create({.to_stack = counting(c.link.to_stack, altered_to_stack),
                                    .to_kernel = counting(c.link.to_kernel, altered_to_kernel)});
    ASSERT_TRUE(link.has_value()) << link.error();
    auto listener = KernelListener::open((*link)->ns(), KernelLink::kernel_address);
    ASSERT_TRUE(listener.has_value());

    const testkit::Watchdog watchdog(std::chrono::seconds(300));
    auto dialed = (*link)->stack().dial((*link)->kernel_endpoint(listener->port),
                                        std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                        watchdog.token());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    TcpConnection& conn = **dialed;
    UniqueFd peer = listener->accept();
    ASSERT_TRUE(peer.valid());

    constexpr std::uint64_t seed_down = 0x5eed0001, seed_up = 0x5eed0002;
    bool kernel_sent = false, kernel_ended = false;
    StreamCheck at_kernel(seed_up);
    std::expected<void, Error> stack_sent;
    {
        std::jthread kernel_sender([&] {
            kernel_sent = kernel_send_pattern(peer.get(), seed_down, c.kernel_to_stack) &&
                          ::shutdown(peer.get(), SHUT_WR) == 0;
        });
        std::jthread kernel_receiver(
            [&] { kernel_ended = kernel_receive_all(peer.get(), at_kernel); });
        std::jthread stack_sender([&] {
            stack_sent = stack_send_pattern(conn, seed_up, c.stack_to_kernel, watchdog.token());
            if (stack_sent) stack_sent = conn.shutdown_write();
        });

        // Unblocks everyone at once when an assertion below fails.
        const OnFailure unblock([&] {
            conn.close();
            ::shutdown(peer.get(), SHUT_RDWR);
        });

        StreamCheck at_stack(seed_down);
        const auto stack_ended = stack_receive_all(conn, at_stack, watchdog.token());
        ASSERT_TRUE(stack_ended.has_value()) << stack_ended.error().message();
        EXPECT_EQ(at_stack.received(), c.kernel_to_stack);
        EXPECT_EQ(at_stack.mismatch(), std::nullopt);
    }
    EXPECT_TRUE(kernel_sent);
    ASSERT_TRUE(stack_sent.has_value()) << stack_sent.error().message();
    EXPECT_TRUE(kernel_ended);
    EXPECT_EQ(at_kernel.received(), c.stack_to_kernel);
    EXPECT_EQ(at_kernel.mismatch(), std::nullopt);
    EXPECT_FALSE(watchdog.fired());
    if (c.link.to_stack) {
        EXPECT_GT(altered_to_stack.load(), 0u);
    }
    if (c.link.to_kernel) {
        EXPECT_GT(altered_to_kernel.load(), 0u);
    }
    conn.close();
}

// Packet indices count per direction; the patterns are chosen so that both
// data and acknowledgements are hit.
INSTANTIATE_TEST_SUITE_P(
    Link, KernelTransfer,
    ::testing::Values(TransferCase{"kernel_to_stack", 32 * MiB, 0, {}},
                      TransferCase{"stack_to_kernel", 0, 32 * MiB, {}},
                      TransferCase{"both_ways_at_once", 12 * MiB, 12 * MiB, {}},
                      TransferCase{"loss",
                                   4 * MiB,
                                   4 * MiB,
                                   {.to_stack = every_nth(37, Fate::drop),
                                    .to_kernel = every_nth(41, Fate::drop)}},
                      TransferCase{"burst_loss",
                                   4 * MiB,
                                   4 * MiB,
                                   {.to_stack =
                                        [](std::span<const std::byte>, std::uint64_t i) {
                                            return i % 500 >= 490 ? Fate::drop : Fate::pass;
                                        },
                                    .to_kernel =
                                        [](std::span<const std::byte>, std::uint64_t i) {
                                            return i % 700 >= 694 ? Fate::drop : Fate::pass;
                                        }}},
                      TransferCase{"reordering",
                                   4 * MiB,
                                   4 * MiB,
                                   {.to_stack = every_nth(11, Fate::delay),
                                    .to_kernel = every_nth(13, Fate::delay)}},
                      TransferCase{"duplication",
                                   4 * MiB,
                                   4 * MiB,
                                   {.to_stack = every_nth(17, Fate::duplicate),
                                    .to_kernel = every_nth(19, Fate::duplicate)}}),
    CaseName{});

}  // namespace
}  // namespace tcpip::systest
