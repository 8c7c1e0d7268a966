#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "link/link_queue_impl.hpp"
#include "testkit/thread_wait.hpp"

namespace tcpip {
namespace {

// The addresses and ports of one TCP flow, in front of every test packet long
// enough to hold them; the rest of a packet is `fill`.
constexpr std::array<std::uint8_t, 24> kOneFlow{0x45, 0, 0, 0, 0,  0, 0, 0, 64,   6,    0, 0,
                                                10,   0, 0, 2, 10, 0, 0, 1, 0x9c, 0x40, 0, 80};

void put(LinkQueueImpl& q, std::byte fill, std::size_t length, Batch* batch = nullptr) {
    OutboundBuffer b = q.acquire();
    std::fill_n(b.bytes().data(), length, fill);
    if (length >= kOneFlow.size()) {
        std::transform(kOneFlow.begin(), kOneFlow.end(), b.bytes().data(),
                       [](std::uint8_t v) { return std::byte{v}; });
    }
    q.submit(std::move(b), length, batch);
}

/// Runs `wait` on a thread of its own and returns once that thread is asleep
/// in it, so what the test does next lands on a blocked waiter. `thread`, if
/// given, receives the waiting thread.
template <typename Wait>
auto when_blocked(Wait wait, testkit::ThreadRef* thread = nullptr) {
    std::promise<testkit::ThreadRef> who;
    auto waiter = std::async(std::launch::async, [&who, wait = std::move(wait)]() mutable {
        who.set_value(testkit::this_thread());
        return wait();
    });
    const testkit::ThreadRef waiting = who.get_future().get();
    EXPECT_TRUE(testkit::wait_until_blocked(waiting)) << "the waiter never blocked";
    if (thread) *thread = waiting;
    return waiter;
}

/// The waiter was not woken: a wake-up makes a thread runnable before the
/// call that gives it returns, and this one, finding a packet, would return.
template <typename Result>
void expect_still_asleep(std::future<Result>& waiter, testkit::ThreadRef thread) {
    EXPECT_TRUE(testkit::blocked(thread)) << "the waiter was woken";
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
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
        EXPECT_EQ(packets[i].back(), static_cast<std::byte>(i & 0xff)) << "order kept at " << i;
    }
}

TEST(LinkQueue, BatchReadsCutPacketsToTheCallersRoom) {
    for (const LinkQueue::Room room :
         {LinkQueue::Room{}, LinkQueue::Room{.head = 16, .tail = 32}}) {
        SCOPED_TRACE(room.head);
        LinkQueueImpl q(8, 1420, room);
        put(q, std::byte{1}, 1400);
        put(q, std::byte{2}, 10);
        const auto packets = take(q, 4, 100);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].size(), 100u);
        EXPECT_EQ(packets[0].back(), std::byte{1});
        EXPECT_EQ(packets[1].size(), 10u);
        EXPECT_EQ(packets[1][0], std::byte{2});
        EXPECT_EQ(packets[1][9], std::byte{2});
    }
}

TEST(LinkQueue, ReadBlocksUntilAPacketArrives) {
    LinkQueueImpl q(8, 1420);
    auto reader = when_blocked([&] { return take(q, 4, 1420); });
    put(q, std::byte{7}, 20);
    const auto packets = reader.get();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][0], std::byte{7});
}

TEST(LinkQueue, StopWakesABlockedReaderWithNothing) {
    LinkQueueImpl q(8, 1420);
    std::stop_source stop;
    auto reader = when_blocked([&] { return take(q, 4, 1420, stop.get_token()); });
    stop.request_stop();
    EXPECT_TRUE(reader.get().empty());
}

TEST(LinkQueue, CloseWakesReaderDropsWaitingPacketsAndFailsLaterWrites) {
    LinkQueueImpl q(8, 1420);
    auto reader = when_blocked([&] { return take(q, 4, 1420); });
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

// A reader that wraps packets where they lie gets each one with the room the
// queue was made with around it, in order, and with the stack's bytes intact;
// given back, the memory serves later packets.
TEST(LinkQueue, LendsPacketsWithTheirRoomAndReusesWhatIsGivenBack) {
    LinkQueueImpl q(8, 1420, {.head = 16, .tail = 32});
    put(q, std::byte{1}, 1420);
    put(q, std::byte{2}, 40);
    std::array<LinkQueue::Lent, 4> lent;
    ASSERT_EQ(q.lend_outbound(lent, {}), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(lent[i].packet.size(), i == 0 ? 1420u : 40u);
        EXPECT_EQ(lent[i].packet.data(), lent[i].storage.get() + 16) << "head room of " << i;
        EXPECT_EQ(lent[i].packet.back(), static_cast<std::byte>(i + 1));
        // The whole room belongs to the reader now: writing it must be safe.
        std::fill_n(lent[i].packet.data() - 16, 16 + lent[i].packet.size() + 32, std::byte{0xee});
    }
    q.give_back(std::span(lent).first(2));
    EXPECT_FALSE(lent[0].storage);
    EXPECT_TRUE(lent[0].packet.empty());

    put(q, std::byte{3}, 20);
    ASSERT_EQ(q.lend_outbound(lent, {}), 1u);
    EXPECT_EQ(lent[0].packet.size(), 20u);
    EXPECT_EQ(lent[0].packet.front(), std::byte{3});
    q.give_back(std::span(lent).first(1));
}

TEST(LinkQueue, LendWakesOnStopOrCloseWithNothing) {
    LinkQueueImpl q(8, 1420, {.head = 16, .tail = 32});
    std::stop_source stop;
    std::array<LinkQueue::Lent, 4> lent;
    EXPECT_EQ(q.lend_outbound(lent, {}, /*wait=*/false), 0u);
    auto stopped = when_blocked([&] { return q.lend_outbound(lent, stop.get_token()); });
    stop.request_stop();
    EXPECT_EQ(stopped.get(), 0u);

    auto closed = when_blocked([&] { return q.lend_outbound(lent, {}); });
    q.close();
    EXPECT_EQ(closed.get(), 0u);
}

/// A stand-in stack that answers every injected packet with one packet.
class Answering final : public InboundSink {
  public:
    explicit Answering(LinkQueueImpl& q) : q_(q) {}
    void deliver(std::span<const std::byte> packet, Batch& batch) override {
        put(q_, packet.empty() ? std::byte{0} : packet.front(), 20, &batch);
    }

  private:
    LinkQueueImpl& q_;
};

// A caller whose batch takes the link's packets sends the answers itself:
// they wake no sleeping reader (a wasted wake-up per batch otherwise), while
// an ordinary injection still wakes it.
TEST(LinkQueue, AnswersToACallerThatTakesThemWakeNoReader) {
    LinkQueueImpl q(8, 1420, {.head = 16, .tail = 32});
    Answering stack(q);
    q.attach(&stack);
    std::stop_source stop;
    testkit::ThreadRef reader_thread;
    auto reader = when_blocked([&] { return q.wait_outbound(stop.get_token()); }, &reader_thread);

    const std::array<std::byte, 1> asked{std::byte{5}};
    Batch taking(&q);
    q.inject_inbound(asked, taking);
    expect_still_asleep(reader, reader_thread);
    EXPECT_TRUE(taking.take_queued());
    std::array<LinkQueue::Lent, 4> lent;
    ASSERT_EQ(q.lend_outbound(lent, {}, /*wait=*/false), 1u);
    EXPECT_EQ(lent[0].packet.front(), std::byte{5});
    q.give_back(std::span(lent).first(1));

    q.inject_inbound(asked);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    q.detach();
}

// What the stack queues for a link during a batch that takes that link's
// packets wakes none of its readers, and the batch tells whether there is
// anything to send (once); a batch that takes another link's packets does
// neither for this one.
TEST(LinkQueue, PacketsQueuedInABatchThatTakesThemWakeNoReaderAndAreReported) {
    LinkQueueImpl q(8, 1420, {.head = 16, .tail = 32});
    LinkQueueImpl other(8, 1420, {.head = 16, .tail = 32});
    std::stop_source stop;
    testkit::ThreadRef reader_thread;
    auto reader = when_blocked([&] { return q.wait_outbound(stop.get_token()); }, &reader_thread);

    Batch taking_q(&q);
    Batch taking_other(&other);
    EXPECT_FALSE(taking_q.take_queued());
    put(q, std::byte{7}, 20, &taking_q);
    EXPECT_TRUE(taking_q.take_queued());
    EXPECT_FALSE(taking_q.take_queued()) << "reported twice";
    put(other, std::byte{8}, 20, &taking_q);
    EXPECT_FALSE(taking_q.take_queued()) << "another link's packet reported";
    put(other, std::byte{9}, 20, &taking_other);
    EXPECT_TRUE(taking_other.take_queued());
    expect_still_asleep(reader, reader_thread);
    std::array<LinkQueue::Lent, 4> lent;
    ASSERT_EQ(q.lend_outbound(lent, {}, /*wait=*/false), 1u);
    EXPECT_EQ(lent[0].packet.front(), std::byte{7});
    q.give_back(std::span(lent).first(1));

    put(q, std::byte{10}, 20, &taking_other);  // not taken by this batch: the reader wakes
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_FALSE(taking_other.take_queued());
}

}  // namespace
}  // namespace tcpip
