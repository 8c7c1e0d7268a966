#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "crafted_connection.hpp"
#include "crafted_packets.hpp"
#include "stack_pair.hpp"
#include "testkit/watchdog.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t kPort = 7000;

/// A connected pair of connections: client on A, server on B.
struct Connected {
    std::shared_ptr<TcpConnection> client;
    std::shared_ptr<TcpConnection> server;
};

Connected connect(StackPair& pair, std::uint16_t port = kPort) {
    auto listener = pair.b().listen_for_tests({1, kAddressB, port});
    EXPECT_TRUE(listener);
    if (!listener) return {};
    auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
    auto client = pair.a().dial({1, kAddressB, port}, in_seconds(30));
    auto server = accepted.get();
    EXPECT_TRUE(client);
    EXPECT_TRUE(server);
    if (!client || !server) return {};
    return {*client, *server};
}

std::span<const std::byte> text(const char* s) {
    return std::as_bytes(std::span(s, std::strlen(s)));
}

std::string read_text(TcpConnection& c) {
    auto [bytes, error] = read_to_end(c);
    EXPECT_FALSE(error) << error->message();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct HalfCloseCase {
    const char* name;
    bool client_first;
};

class HalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(HalfClose, TheOtherSideKeepsSendingAfterTheFirstEndsItsStream) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    TcpConnection& first = GetParam().client_first ? *client : *server;
    TcpConnection& second = GetParam().client_first ? *server : *client;

    ASSERT_TRUE(first.write_all(text("question")));
    ASSERT_TRUE(first.shutdown_write());
    EXPECT_EQ(read_text(second), "question");
    const auto late = first.write_some(text("x"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, Errc::closed);

    ASSERT_TRUE(second.write_all(text("answer after end of stream")));
    ASSERT_TRUE(second.shutdown_write());
    EXPECT_EQ(read_text(first), "answer after end of stream");
}

INSTANTIATE_TEST_SUITE_P(Sides, HalfClose,
                         ::testing::Values(HalfCloseCase{"client_first", true},
                                           HalfCloseCase{"server_first", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Close, WithUnreadDataResetsThePeer) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(server->write_all(text("never read")));
    // Wait until the data is in the client's buffer.
    std::byte one{};
    std::atomic<bool> ready{false};
    client->wait_readable([&](Batch&) { ready = true; });
    for (int i = 0; i < 3000 && !ready; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ready);
    (void)one;
    client->close();
    std::byte buf[16];
    const auto r = server->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::connection_reset);
}

// A writer filling the send buffer's room (a socket read, in the relay) does
// not hold the connection up: a reset that arrives meanwhile is processed and
// seen by a reader at once, and the bytes filled in are then refused.
TEST(Write, TheConnectionGoesOnWhileASinkFillsTheSendBuffer) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(client->write_all(text("never read")));
    std::atomic<bool> ready{false};
    server->wait_readable([&](Batch&) { ready = true; });
    for (int i = 0; i < 3000 && !ready; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ready);

    // Kept outside the sink, so that a reader stuck behind it is waited for
    // after the sink returns rather than inside it.
    std::future<std::expected<std::size_t, Error>> reader;
    const auto written =
        client->write_with(1000, [&](std::span<std::byte> first, std::span<std::byte> second) {
            server->close();  // with unread data: the client is reset
            reader = std::async(std::launch::async, [&] {
                std::byte buf[16];
                for (;;) {
                    auto r = client->read_some(buf);
                    if (r || r.error().code != Errc::would_block) return r;
                    std::atomic<bool> readable{false};
                    client->wait_readable([&](Batch&) { readable = true; });
                    while (!readable) std::this_thread::sleep_for(1ms);
                }
            });
            EXPECT_EQ(reader.wait_for(10s), std::future_status::ready)
                << "the reader waited for the writer's sink";
            std::fill(first.begin(), first.end(), std::byte{'x'});
            std::fill(second.begin(), second.end(), std::byte{'x'});
            return first.size() + second.size();
        });
    const auto read = reader.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, Errc::connection_reset);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, Errc::connection_reset);
}

TEST(Close, WithEverythingReadEndsTheStreamNormally) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(server->write_all(text("read me")));
    std::byte buf[7];
    std::size_t got = 0;
    while (got < sizeof buf) {
        auto r = client->read(std::span(buf).subspan(got));
        ASSERT_TRUE(r);
        got += *r;
    }
    client->close();
    EXPECT_EQ(read_text(*server), "");
}

TEST(Close, RunsPendingHandlersAndLaterCallsFail) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    std::atomic<int> ran{0};
    client->wait_readable([&](Batch&) { ++ran; });
    EXPECT_EQ(ran, 0) << "nothing to read yet";
    client->close();
    EXPECT_EQ(ran, 1);
    client->close();  // idempotent
    std::byte buf[4];
    EXPECT_FALSE(client->read_some(buf));
    EXPECT_FALSE(client->write_some(text("x")));
}

TEST(Close, ByThePeerWakesAReaderWithEndOfStream) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    std::promise<void> woken;
    client->wait_readable([&](Batch&) { woken.set_value(); });
    auto wake = woken.get_future();
    // The reader is waiting: its handler is held, not run.
    ASSERT_EQ(wake.wait_for(0s), std::future_status::timeout);
    server->close();
    ASSERT_EQ(wake.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(read_text(*client), "");
}

TEST(Retransmission, GivesUpAfterFifteenWithoutAReset) {
    StackOptions fast;
    fast.min_rto = 5ms;
    fast.max_rto = 40ms;
    StackPair pair(fast);
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);

    std::mutex mutex;
    std::vector<std::uint32_t> data_seqs;
    int resets = 0;
    pair.a_to_b().set_filter([&](std::span<const std::byte> p) {
        std::lock_guard lock(mutex);
        const auto t = p.subspan(header_length_of(p));
        const std::size_t header = static_cast<std::size_t>(get8(t, 12) >> 4) * 4;
        if (get8(t, 13) & 0x04) ++resets;
        if (t.size() > header) data_seqs.push_back(get32(t, 4));
        return true;  // the peer is gone
    });
    ASSERT_TRUE(client->write_all(text("hello?")));
    std::byte buf[8];
    const auto r = client->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::connection_aborted);
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(resets, 0);
    ASSERT_FALSE(data_seqs.empty());
    EXPECT_EQ(data_seqs.size(), 16u) << "the first transmission and fifteen retransmissions";
    for (auto s : data_seqs) EXPECT_EQ(s, data_seqs.front());
}

TEST(ZeroWindow, PersistProbesFindTheReopenedWindow) {
    StackPair pair;
    auto [client, server] = connect(pair);
    ASSERT_TRUE(client && server);
    const auto data = pattern(1024 * 1024, 9);
    std::atomic<int> probes{0};
    pair.a_to_b().set_filter([&](std::span<const std::byte> p) {
        const auto t = p.subspan(header_length_of(p));
        const std::size_t header = static_cast<std::size_t>(get8(t, 12) >> 4) * 4;
        if (t.size() == header + 1) ++probes;
        return false;
    });
    auto writer = std::async(std::launch::async, [&] { return client->write_all(data); });

    // The server reads nothing until the client has filled the window and
    // gone quiet (only probes, ever more rarely); then the window updates are
    // lost while the server drains, and only a probe can find the open window.
    std::size_t last = 0;
    int quiet = 0;
    for (int i = 0; i < 600 && quiet < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = pair.a_to_b().carried();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    pair.b_to_a().set_filter([](std::span<const std::byte>) { return true; });
    std::vector<std::byte> got;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto r = server->read_some(buf);
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), data.size()) << "the window really closed";
    pair.b_to_a().set_filter(nullptr);

    const testkit::Watchdog give_up(60s);
    while (got.size() < data.size()) {
        auto r = server->read(buf, give_up.token());
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_GT(*r, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    EXPECT_TRUE(writer.get());
    EXPECT_GE(probes.load(), 1) << "one-byte probes into the closed window";
    EXPECT_TRUE(got == data);
}

TEST(Concurrency, ManyConnectionsAtOnceFromSeveralThreads) {
    StackPair pair;
    pair.impair({0.01, 0.01, 0});
    auto listener = pair.b().listen_for_tests({1, kAddressB, kPort});
    ASSERT_TRUE(listener);
    constexpr int kConnections = 16;
    std::vector<std::future<void>> servers;
    for (int i = 0; i < kConnections; ++i) {
        servers.push_back(std::async(std::launch::async, [&] {
            auto c = (*listener)->accept();
            ASSERT_TRUE(c);
            auto [bytes, error] = read_to_end(**c);  // echo everything back
            ASSERT_FALSE(error);
            ASSERT_TRUE((*c)->write_all(bytes));
            ASSERT_TRUE((*c)->shutdown_write());
        }));
    }
    std::vector<std::future<void>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::async(std::launch::async, [&, i] {
            auto c = pair.a().dial({1, kAddressB, kPort}, in_seconds(30));
            ASSERT_TRUE(c);
            const auto data =
                pattern(64 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            ASSERT_TRUE((*c)->write_all(data));
            ASSERT_TRUE((*c)->shutdown_write());
            auto [bytes, error] = read_to_end(**c);
            ASSERT_FALSE(error);
            EXPECT_TRUE(bytes == data);
        }));
    }
    for (auto& f : clients) f.get();
    for (auto& f : servers) f.get();
}

// A writer that found the send buffer full is woken once a third of it is free
// again, not by the first acknowledgement that frees a few segments.
TEST(Writer, KeptWaitingByAFullBufferWakesOnceAThirdIsFree) {
    CraftedConnection peer;
    TcpConnection& connection = peer.connection();
    const std::vector<std::byte> chunk(4096, std::byte{0x5a});
    std::size_t capacity = 0;
    while (auto taken = connection.write_some(chunk)) capacity += *taken;
    ASSERT_GT(capacity, 3 * 4096u);
    std::atomic<bool> woken{false};
    connection.wait_writable([&](Batch&) { woken = true; });

    std::uint32_t acked = peer.iss() + 1;
    std::size_t freed = 0;
    while (freed < capacity / 3) {
        // What the stack sends as acknowledgements come: wait for the first
        // data segment, then take whatever follows it at once.
        const auto first = peer.next([](const SentSegment& s) { return s.payload > 0; }, 10s);
        ASSERT_TRUE(first) << "the stack sends more as acknowledgements come";
        auto sent = peer.collect(50ms);
        sent.push_back(*first);
        ASSERT_FALSE(woken) << freed << " of " << capacity << " bytes free";
        std::uint32_t highest = acked;
        for (const auto& s : sent) {
            const std::uint32_t end = s.seq + static_cast<std::uint32_t>(s.payload);
            if (s.payload > 0 && static_cast<std::int32_t>(end - highest) > 0) highest = end;
        }
        peer.send(peer.peer_next(), 0, highest);
        freed += highest - acked;
        acked = highest;
    }
    for (int i = 0; i < 200 && !woken; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(woken) << freed << " of " << capacity << " bytes free";
}

// A reader waiting for data is woken once per inbound batch, at its end, with
// everything the batch brought readable; a segment on its own wakes it at once.
TEST(Reader, WaitingForDataWakesAtTheEndOfAnInboundBatch) {
    constexpr std::size_t kFull = CraftedConnection::kPeerMss - 12;  // with timestamps
    CraftedConnection peer;
    TcpConnection& connection = peer.connection();
    const std::uint32_t ack = peer.iss() + 1;
    std::uint32_t seq = peer.peer_next();
    std::vector<std::size_t> read_when_woken;
    auto wait = [&] {
        connection.wait_readable([&](Batch&) {
            std::vector<std::byte> buffer(64 * 1024);
            const auto read = connection.read_some(buffer);
            read_when_woken.push_back(read ? *read : 0);
        });
    };

    wait();
    {
        const InboundRun run(peer.host());
        for (int i = 0; i < 3; ++i) {
            peer.send(seq, kFull, ack);
            seq += static_cast<std::uint32_t>(kFull);
        }
        EXPECT_TRUE(read_when_woken.empty()) << "a reader woken in the middle of the batch";
    }
    EXPECT_EQ(read_when_woken, std::vector<std::size_t>{3 * kFull});

    wait();
    peer.send(seq, kFull, ack, 0x18);
    for (int i = 0; i < 200 && read_when_woken.size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_when_woken, (std::vector<std::size_t>{3 * kFull, kFull}));
}

}  // namespace
}  // namespace tcpip::testing
