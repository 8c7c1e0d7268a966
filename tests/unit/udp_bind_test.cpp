#include "tunnel/udp_bind.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "os_sockets.hpp"
#include "testkit/watchdog.hpp"
#include "tunnel/udp_endpoint.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBufferSize = 2016;
const wg::BeforeWaiting kNoWaitingHook;

/// What one receive function delivered.
struct Datagram {
    std::vector<std::byte> bytes;
    std::string from;
};

/// Receive buffers in the engine's shape.
struct ReceiveBuffers {
    explicit ReceiveBuffers(std::size_t count)
        : storage(count, std::vector<std::byte>(kBufferSize)), sizes(count), endpoints(count) {
        for (auto& s : storage) views.emplace_back(s);
    }
    std::vector<std::vector<std::byte>> storage;
    std::vector<std::span<std::byte>> views;
    std::vector<std::size_t> sizes;
    std::vector<std::shared_ptr<wg::Endpoint>> endpoints;
};

/// Receives until `count` datagrams arrived; a watchdog closes the transport
/// after a generous time so a lost datagram ends the test instead of hanging it.
std::vector<Datagram> receive_n(quro::UdpBind& bind, wg::ReceiveFunc& receive, std::size_t count) {
    std::vector<Datagram> got;
    const testkit::Watchdog watchdog(60s);
    const std::stop_callback close_when_late(watchdog.token(), [&bind] { (void)bind.close(); });
    ReceiveBuffers buffers(64);
    while (got.size() < count) {
        auto n = receive(buffers.views, buffers.sizes, buffers.endpoints, kNoWaitingHook);
        if (!n) {
            ADD_FAILURE() << "receive failed: " << n.error().text;
            break;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            const auto* data = buffers.storage[i].data();
            got.push_back({std::vector<std::byte>(data, data + buffers.sizes[i]),
                           buffers.endpoints[i]->dst_to_string()});
        }
    }
    return got;
}

std::vector<std::byte> pattern(std::size_t size, std::size_t seed) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>((seed * 131 + i) & 0xff);
    return out;
}

std::expected<void, wg::Error> send_one(quro::UdpBind& bind, const wg::Endpoint& to,
                                        std::span<const std::byte> bytes) {
    const std::array<std::span<const std::byte>, 1> one{bytes};
    return bind.send(one, to);
}

std::string loopback(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The batch size the transport reports is the one it receives by: with more
// datagrams waiting than that, one call takes exactly a batch. A mark is
// accepted and leaves the socket working.
TEST(UdpBind, OpenGivesOneReceiverTheChosenPortAndBatchesOfTheReportedSize) {
    quro::UdpBind bind;
    auto opened = bind.open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_NE(opened->port, 0);
    ASSERT_EQ(opened->receivers.size(), 1u);
    EXPECT_TRUE(bind.set_mark(0x1234).has_value());

    const std::size_t batch = bind.batch_size();
    ASSERT_GT(batch, 1u);
    auto self = bind.parse_endpoint(loopback(opened->port));
    ASSERT_TRUE(self.has_value());
    // Every datagram a different size, so none are coalesced on the way.
    for (std::size_t i = 0; i <= batch; ++i)
        ASSERT_TRUE(send_one(bind, **self, pattern(100 + i, i)).has_value()) << i;
    ReceiveBuffers buffers(batch + 1);
    auto first =
        opened->receivers[0](buffers.views, buffers.sizes, buffers.endpoints, kNoWaitingHook);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(*first, batch);
    for (std::size_t i = 0; i < *first; ++i) EXPECT_EQ(buffers.sizes[i], 100 + i) << i;
    auto rest = receive_n(bind, opened->receivers[0], batch + 1 - *first);
    ASSERT_EQ(rest.size(), batch + 1 - *first);
    EXPECT_EQ(rest.back().bytes, pattern(100 + batch, batch));
}

TEST(UdpBind, OpenTwiceFailsAndKeepsTheFirstSocket) {
    quro::UdpBind bind;
    auto first = bind.open(0);
    ASSERT_TRUE(first.has_value());
    auto second = bind.open(0);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "bind is already open");

    auto self = bind.parse_endpoint(loopback(first->port));
    ASSERT_TRUE(self.has_value());
    const auto payload = pattern(100, 1);
    ASSERT_TRUE(send_one(bind, **self, payload).has_value());
    auto got = receive_n(bind, first->receivers[0], 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, payload);
    EXPECT_EQ(got[0].from, loopback(first->port));
}

TEST(UdpBind, OpenOnATakenPortGivesTheSystemError) {
    quro::UdpBind holder;
    auto held = holder.open(0);
    ASSERT_TRUE(held.has_value());
    quro::UdpBind bind;
    auto opened = bind.open(held->port);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().text.find("address already in use"), std::string::npos)
        << opened.error().text;
    // Still closed: a later open on a free port works.
    EXPECT_TRUE(bind.open(0).has_value());
}

TEST(UdpBind, CloseWithoutOpenAndTwiceSucceeds) {
    quro::UdpBind bind;
    EXPECT_TRUE(bind.close().has_value());
    ASSERT_TRUE(bind.open(0).has_value());
    EXPECT_TRUE(bind.close().has_value());
    EXPECT_TRUE(bind.close().has_value());
    EXPECT_TRUE(bind.open(0).has_value());
}

TEST(UdpBind, SendWhileClosedGivesTheClosedError) {
    quro::UdpBind bind;
    auto to = bind.parse_endpoint("127.0.0.1:9");
    ASSERT_TRUE(to.has_value());
    const auto payload = pattern(10, 2);
    for (int round = 0; round < 2; ++round) {
        auto sent = send_one(bind, **to, payload);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, wg::Error::Kind::closed);
        EXPECT_EQ(sent.error().text, "use of closed network connection");
        ASSERT_TRUE(bind.open(0).has_value());
        ASSERT_TRUE(bind.close().has_value());
    }
}

TEST(UdpBind, SendToAForeignEndpointFails) {
    struct Foreign final : wg::Endpoint {
        void clear_src() override {}
        std::vector<std::uint8_t> dst_to_bytes() const override { return {}; }
        std::string dst_to_string() const override { return {}; }
        std::string dst_ip() const override { return {}; }
        std::string src_ip() const override { return {}; }
        std::string src_to_string() const override { return {}; }
    };
    quro::UdpBind bind;
    ASSERT_TRUE(bind.open(0).has_value());
    auto sent = send_one(bind, Foreign{}, pattern(10, 3));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, "endpoint type does not correspond with bind type");
}

// Destinations the IPv4-only socket cannot reach fail at send time, with the
// socket layer's error; a mapped IPv4 literal goes to its IPv4 address.
TEST(UdpBind, SendFollowsTheEndpointsAddressFamily) {
    quro::UdpBind bind;
    auto opened = bind.open(0);
    ASSERT_TRUE(opened.has_value());
    const std::string port = std::to_string(opened->port);
    struct Case {
        std::string text;
        bool delivered;
        std::string error_part;
    };
    const std::vector<Case> cases{
        {"[::1]:" + port, false, "address family not supported"},
        {"[::ffff:127.0.0.1]:" + port, true, ""},
        {"", false, "missing address"},
        {":" + port, false, "missing address"},
        {"127.0.0.1:" + port, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        auto to = bind.parse_endpoint(c.text);
        ASSERT_TRUE(to.has_value()) << to.error().text;
        const auto payload = pattern(40, i);
        auto sent = send_one(bind, **to, payload);
        if (!c.delivered) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_EQ(sent.error().kind, wg::Error::Kind::other);
            EXPECT_NE(sent.error().text.find(c.error_part), std::string::npos) << sent.error().text;
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << sent.error().text;
        auto got = receive_n(bind, opened->receivers[0], 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, payload);
        EXPECT_EQ(got[0].from, loopback(opened->port));
    }
    auto mapped = bind.parse_endpoint("[::ffff:127.0.0.1]:" + port);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ((*mapped)->dst_to_string(), "[::ffff:127.0.0.1]:" + port);
}

TEST(UdpBind, SenderInMappedFormIsReportedAsPlainIpv4) {
    quro::UdpBind bind;
    auto opened = bind.open(0);
    ASSERT_TRUE(opened.has_value());

    const quro::os::SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_NE(fd, quro::os::kInvalidSocket);
    const int off = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                           sizeof off),
              0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(opened->port);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
    const char message[] = "from a dual-stack socket";
    const auto sent =
        ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    quro::os::close_socket(fd);
    ASSERT_EQ(sent, static_cast<std::remove_const_t<decltype(sent)>>(sizeof message));

    auto got = receive_n(bind, opened->receivers[0], 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, loopback(ntohs(local.sin6_port)));
    EXPECT_EQ(got[0].bytes.size(), sizeof message);
}

// Many datagrams in few calls: runs of equal sizes (sent with segmentation
// offload where the kernel has it), sizes that break runs, a shorter tail.
TEST(UdpBind, BatchesArriveWholeAndInOrder) {
    quro::UdpBind sender;
    quro::UdpBind receiver;
    auto from = sender.open(0);
    auto to = receiver.open(0);
    ASSERT_TRUE(from.has_value());
    ASSERT_TRUE(to.has_value());
    auto destination = sender.parse_endpoint(loopback(to->port));
    ASSERT_TRUE(destination.has_value());

    const std::vector<std::vector<std::size_t>> batches{
        std::vector<std::size_t>(64, 1452),
        {1452, 1452, 1452, 700, 1452, 1452, 32, 32, 32, 148},
        std::vector<std::size_t>(200, 92),
        {1, 2016, 2016, 2016, 1000},
        {0, 0, 5},
    };
    std::size_t total = 0;
    for (const auto& sizes : batches) total += sizes.size();
    auto arrived = std::async(std::launch::async,
                              [&] { return receive_n(receiver, to->receivers[0], total); });

    std::vector<std::vector<std::byte>> sent;
    for (const auto& sizes : batches) {
        std::vector<std::vector<std::byte>> batch;
        for (auto size : sizes) batch.push_back(pattern(size, sent.size() + batch.size()));
        std::vector<std::span<const std::byte>> views(batch.begin(), batch.end());
        auto result = sender.send(views, **destination);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        sent.insert(sent.end(), batch.begin(), batch.end());
    }

    auto got = arrived.get();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].bytes, sent[i]) << "datagram " << i;
        EXPECT_EQ(got[i].from, loopback(from->port));
    }
}

TEST(UdpBind, CloseEndsABlockedReceiveAndTheOldReceiverStaysClosed) {
    quro::UdpBind bind;
    auto opened = bind.open(0);
    ASSERT_TRUE(opened.has_value());
    auto receive = opened->receivers[0];

    std::promise<std::expected<std::size_t, wg::Error>> outcome;
    auto result = outcome.get_future();
    std::jthread reader([&] {
        ReceiveBuffers buffers(8);
        outcome.set_value(receive(buffers.views, buffers.sizes, buffers.endpoints, kNoWaitingHook));
    });
    // Whether the reader is already blocked or not, close must end its call.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(bind.close().has_value());
    const auto ended = result.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, wg::Error::Kind::closed);
    EXPECT_EQ(ended.error().text, "read udp 0.0.0.0:" + std::to_string(opened->port) +
                                      ": use of closed network connection");

    // A new socket does not feed the old receive function.
    auto reopened = bind.open(0);
    ASSERT_TRUE(reopened.has_value());
    auto self = bind.parse_endpoint(loopback(reopened->port));
    ASSERT_TRUE(self.has_value());
    ASSERT_TRUE(send_one(bind, **self, pattern(10, 4)).has_value());
    ReceiveBuffers buffers(8);
    auto again = receive(buffers.views, buffers.sizes, buffers.endpoints, kNoWaitingHook);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, wg::Error::Kind::closed);
    auto got = receive_n(bind, reopened->receivers[0], 1);
    EXPECT_EQ(got.size(), 1u);
}

// Sends racing a close go out or fail with the closed error; nothing else.
TEST(UdpBind, SendsOverlappingCloseEndCleanly) {
    quro::UdpBind sink;
    auto sink_open = sink.open(0);
    ASSERT_TRUE(sink_open.has_value());
    quro::UdpBind bind;
    ASSERT_TRUE(bind.open(0).has_value());
    auto to = bind.parse_endpoint(loopback(sink_open->port));
    ASSERT_TRUE(to.has_value());

    // Each sender keeps sending until a send fails; the close comes once
    // every sender has had one go out, so each must end on the closed error.
    constexpr int kSenders = 3;
    std::atomic<bool> other_error{false};
    std::atomic<int> closed_seen{0};
    std::latch all_sent(kSenders);
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&] {
                const auto payload = pattern(64, 5);
                bool counted = false;
                // A sender that ends before any send went out must not hold up the close.
                const auto count_once = [&] {
                    if (!std::exchange(counted, true)) all_sent.count_down();
                };
                struct AtExit {
                    decltype(count_once)& f;
                    ~AtExit() { f(); }
                } at_exit{count_once};
                const auto limit = std::chrono::steady_clock::now() + 60s;
                while (std::chrono::steady_clock::now() < limit) {
                    auto sent = send_one(bind, **to, payload);
                    if (sent) {
                        count_once();
                        continue;
                    }
                    if (sent.error().kind == wg::Error::Kind::closed) {
                        ++closed_seen;
                        return;
                    }
                    other_error = true;
                    return;
                }
            });
        }
        all_sent.wait();
        ASSERT_TRUE(bind.close().has_value());
    }
    EXPECT_FALSE(other_error.load());
    EXPECT_EQ(closed_seen.load(), kSenders);
}

}  // namespace
