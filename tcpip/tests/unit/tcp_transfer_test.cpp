#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "stack_pair.hpp"

namespace tcpip::testing {
namespace {

constexpr std::uint16_t kPort = 5000;

struct TransferCase {
    const char* name;
    Impairment impairment;
    std::size_t bytes;
};

class BulkTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(BulkTransfer, BothWaysArriveIntactAndEndCleanly) {
    const TransferCase& tc = GetParam();
    StackPair pair;
    pair.impair(tc.impairment);
    auto listener = pair.b().listen_for_tests({1, kAddressB, kPort});
    ASSERT_TRUE(listener);

    const auto upload = pattern(tc.bytes, 1);
    const auto download = pattern(tc.bytes, 2);

    auto server = std::async(std::launch::async, [&] {
        auto c = (*listener)->accept();
        EXPECT_TRUE(c);
        if (!c) return std::vector<std::byte>{};
        auto writer = std::async(std::launch::async, [&] {
            EXPECT_TRUE((*c)->write_all(download));
            EXPECT_TRUE((*c)->shutdown_write());
        });
        auto [got, error] = read_to_end(**c);
        EXPECT_FALSE(error) << error->message();
        writer.get();
        return got;
    });

    auto client = pair.a().dial({1, kAddressB, kPort}, in_seconds(30));
    ASSERT_TRUE(client) << client.error().message();
    auto writer = std::async(std::launch::async, [&] {
        EXPECT_TRUE((*client)->write_all(upload));
        EXPECT_TRUE((*client)->shutdown_write());
    });
    auto [got, error] = read_to_end(**client);
    EXPECT_FALSE(error) << error->message();
    writer.get();
    const auto server_got = server.get();

    EXPECT_EQ(got.size(), download.size());
    EXPECT_TRUE(got == download);
    EXPECT_EQ(server_got.size(), upload.size());
    EXPECT_TRUE(server_got == upload);
}

INSTANTIATE_TEST_SUITE_P(
    Links, BulkTransfer,
    ::testing::Values(TransferCase{"clean", {}, 8 * 1024 * 1024},
                      TransferCase{"lossy", {0.02, 0, 0}, 2 * 1024 * 1024},
                      TransferCase{"reordering", {0, 0.05, 0}, 2 * 1024 * 1024},
                      TransferCase{"duplicating", {0, 0, 0.05}, 2 * 1024 * 1024},
                      TransferCase{"everything", {0.01, 0.03, 0.02}, 2 * 1024 * 1024}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

/// Waits until the connection calls back for reading or for writing.
void wait_until(TcpConnection& c, bool readable) {
    std::promise<void> ready;
    auto called = ready.get_future();
    auto handler = [&ready](Batch&) { ready.set_value(); };
    if (readable) {
        c.wait_readable(handler);
    } else {
        c.wait_writable(handler);
    }
    called.wait();
}

/// Copies from `from` into the pieces, in order, as much as they hold.
std::size_t fill(std::span<const std::byte> from, std::span<std::byte> first,
                 std::span<std::byte> second) {
    const std::size_t a = std::min(from.size(), first.size());
    const std::size_t b = std::min(from.size() - a, second.size());
    std::copy_n(from.begin(), a, first.begin());
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(a), b, second.begin());
    return a + b;
}

// Bytes written into the send buffer's room and read from where the receive
// buffer holds them, a few thousand at a time so that pieces split round both
// buffers' ends at varying places, arrive intact and in order.
TEST(InPlace, BytesWrittenAndReadWhereTheStackHoldsThemArriveIntact) {
    StackPair pair;
    auto listener = pair.b().listen_for_tests({1, kAddressB, kPort});
    ASSERT_TRUE(listener);
    const auto data = pattern(2 * 1024 * 1024, 3);

    auto server = std::async(std::launch::async, [&] {
        std::vector<std::byte> got;
        auto c = (*listener)->accept();
        EXPECT_TRUE(c);
        if (!c) return got;
        for (;;) {
            const auto n = (*c)->read_with(
                [&](std::span<const std::byte> first, std::span<const std::byte> second) {
                    const std::size_t a = std::min<std::size_t>(first.size(), 7001);
                    const std::size_t b = std::min(7001 - a, second.size());
                    got.insert(got.end(), first.begin(),
                               first.begin() + static_cast<std::ptrdiff_t>(a));
                    got.insert(got.end(), second.begin(),
                               second.begin() + static_cast<std::ptrdiff_t>(b));
                    return a + b;
                });
            if (n && *n == 0) return got;
            if (n) continue;
            EXPECT_EQ(n.error().code, Errc::would_block);
            if (n.error().code != Errc::would_block) return got;
            wait_until(**c, true);
        }
    });

    auto client = pair.a().dial({1, kAddressB, kPort}, in_seconds(30));
    ASSERT_TRUE(client) << client.error().message();
    std::size_t at = 0;
    while (at < data.size()) {
        const auto n = (*client)->write_with(
            5003, [&](std::span<std::byte> first, std::span<std::byte> second) {
                return fill(std::span(data).subspan(at), first, second);
            });
        if (n) {
            at += *n;
            continue;
        }
        ASSERT_EQ(n.error().code, Errc::would_block);
        wait_until(**client, false);
    }
    ASSERT_TRUE((*client)->shutdown_write());
    const auto got = server.get();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace tcpip::testing
