#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "link/link_queue_impl.hpp"

namespace tcpip {
namespace {

void put(LinkQueueImpl& q, std::byte fill, std::size_t length) {
    OutboundBuffer b = q.acquire();
    std::fill_n(b.bytes().data(), length, fill);
    q.submit(std::move(b), length);
}

std::vector<std::vector<std::byte>> take(LinkQueueImpl& q, std::size_t max, std::size_t room,
                                         std::stop_token stop = {}) {
    std::vector<std::vector<std::byte>> storage(max, std::vector<std::byte>(room));
    std::vector<std::span<std::byte>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(max);
    const std::size_t n = q.read_outbound(bufs, sizes, stop);
    storage.resize(n);
    for (std::size_t i = 0; i < n; ++i) storage[i].resize(sizes[i]);
    return storage;
}

TEST(LinkQueue, KeepsAtMostCapacityPacketsAndDropsTheRestSilently) {
    LinkQueueImpl q(512, 1420);
    for (int i = 0; i < 513; ++i) put(q, static_cast<std::byte>(i & 0xff), 40);
    EXPECT_EQ(q.queued(), 512u);
    EXPECT_EQ(q.dropped(), 1u);
    const auto packets = take(q, 600, 1420);
    ASSERT_EQ(packets.size(), 512u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].size(), 40u);
        EXPECT_EQ(packets[i][0], static_cast<std::byte>(i & 0xff)) << "order kept at " << i;
    }
}

TEST(LinkQueue, BatchReadsCutPacketsToTheCallersRoom) {
    LinkQueueImpl q(8, 1420);
    put(q, std::byte{1}, 1400);
    put(q, std::byte{2}, 10);
    const auto packets = take(q, 4, 100);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 100u);
    EXPECT_EQ(packets[1].size(), 10u);
    EXPECT_EQ(packets[1][9], std::byte{2});
}

TEST(LinkQueue, ReadBlocksUntilAPacketArrives) {
    LinkQueueImpl q(8, 1420);
    auto reader = std::async(std::launch::async, [&] { return take(q, 4, 1420); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    put(q, std::byte{7}, 20);
    const auto packets = reader.get();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][0], std::byte{7});
}

TEST(LinkQueue, StopWakesABlockedReaderWithNothing) {
    LinkQueueImpl q(8, 1420);
    std::stop_source stop;
    auto reader =
        std::async(std::launch::async, [&] { return take(q, 4, 1420, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    EXPECT_TRUE(reader.get().empty());
}

TEST(LinkQueue, CloseWakesReaderDropsWaitingPacketsAndFailsLaterWrites) {
    LinkQueueImpl q(8, 1420);
    auto reader = std::async(std::launch::async, [&] { return take(q, 4, 1420); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.close();
    EXPECT_TRUE(reader.get().empty());

    LinkQueueImpl q2(8, 1420);
    put(q2, std::byte{1}, 20);
    put(q2, std::byte{2}, 20);
    q2.close();
    q2.close();  // only the first call acts
    EXPECT_EQ(q2.queued(), 0u);
    EXPECT_TRUE(take(q2, 4, 1420).empty());
    put(q2, std::byte{3}, 20);
    EXPECT_EQ(q2.queued(), 0u);
    EXPECT_EQ(q2.dropped(), 1u);
}

}  // namespace
}  // namespace tcpip
