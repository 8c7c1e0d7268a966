#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tcpip::testing
