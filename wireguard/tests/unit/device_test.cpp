#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "device_harness.hpp"
#include "timers.hpp"

namespace wg::testing {
namespace {

constexpr std::array<std::uint8_t, 4> kAddrA{10, 0, 0, 1};
constexpr std::array<std::uint8_t, 4> kAddrB{10, 0, 0, 2};

/// Packets as a multiset of byte strings: the same packets in any order
/// compare equal. (Strings rather than byte vectors: g++ 12 at -O3 warns
/// falsely about comparing vectors of std::byte.)
std::multiset<std::string> as_texts(const std::vector<Bytes>& packets) {
    std::multiset<std::string> texts;
    for (const auto& p : packets) texts.emplace(reinterpret_cast<const char*>(p.data()), p.size());
    return texts;
}

/// Two engines on one in-memory network and one manual clock: `a` initiates
/// (endpoint and persistent keep-alive), `b` listens on a fixed port and
/// answers. No timer fires unless a test moves the clock.
class TwoDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(b.device->ipc_set("private_key=" + b.keys.private_hex +
                                      "\nlisten_port=51820\n" + peer_a_section()));
        ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex +
                                      "\npublic_key=" + b.keys.public_hex +
                                      "\nendpoint=127.0.0.1:51820\n"
                                      "persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"));
    }
    std::string peer_a_section() {
        return "public_key=" + a.keys.public_hex + "\nallowed_ip=10.0.0.1/32\n";
    }

    void bring_up() {
        ASSERT_TRUE(b.device->up());
        ASSERT_TRUE(a.device->up());
        ASSERT_TRUE(eventually([&] { return a.status_value("last_handshake_time_sec") != "0"; }));
    }

    std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Node a{net, nullptr, clock};
    Node b{net, nullptr, clock};
};

constexpr auto kJitterRoom = std::chrono::milliseconds(334);
constexpr auto kTick = std::chrono::nanoseconds(1);

TEST_F(TwoDevices, HandshakeCompletesAndPacketsCrossBothWaysIntact) {
    bring_up();
    std::vector<Bytes> to_b, to_a;
    for (int i = 0; i < 200; ++i) {
        to_b.push_back(
            ipv4_packet(kAddrA, kAddrB, "from a #" + std::to_string(i) + std::string(i * 7, 'x')));
        to_a.push_back(ipv4_packet(kAddrB, kAddrA, "from b #" + std::to_string(i)));
    }
    for (auto& p : to_b) a.tun->inject(p);
    auto at_b = b.tun->wait_written(to_b.size());
    ASSERT_EQ(at_b.size(), to_b.size());
    EXPECT_EQ(as_texts(at_b), as_texts(to_b));

    for (auto& p : to_a) b.tun->inject(p);
    auto at_a = a.tun->wait_written(to_a.size());
    ASSERT_EQ(at_a.size(), to_a.size());
    EXPECT_EQ(as_texts(at_a), as_texts(to_a));

    for (Node* node : {&a, &b}) {
        EXPECT_NE(node->status_value("last_handshake_time_sec"), "0");
        EXPECT_GT(std::stoull(node->status_value("tx_bytes")), 0u);
        EXPECT_GT(std::stoull(node->status_value("rx_bytes")), 0u);
    }
    EXPECT_EQ(b.status_value("endpoint"), "127.0.0.1:" + std::to_string(a.bind->port()));
}

TEST_F(TwoDevices, PacketFromADisallowedSourceIsDropped) {
    bring_up();
    a.tun->inject(ipv4_packet({10, 9, 9, 9}, kAddrB, "spoofed"));
    ASSERT_TRUE(b.log.wait_for("IPv4 packet with disallowed source address from peer("));
    Bytes good = ipv4_packet(kAddrA, kAddrB, "genuine");
    a.tun->inject(good);
    auto written = b.tun->wait_written(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], good);
}

TEST_F(TwoDevices, HandshakeStartedByTheListeningSideIsAnswered) {
    bring_up();
    a.tun->inject(ipv4_packet(kAddrA, kAddrB, "first"));
    ASSERT_EQ(b.tun->wait_written(1).size(), 1u);
    // b forgets a and takes it back with an endpoint and a keep-alive: b now initiates.
    ASSERT_TRUE(b.device->ipc_set("public_key=" + a.keys.public_hex + "\nremove=true\n"));
    ASSERT_TRUE(b.device->ipc_set(peer_a_section() +
                                  "endpoint=127.0.0.1:" + std::to_string(a.bind->port()) +
                                  "\npersistent_keepalive_interval=25\n"));
    ASSERT_TRUE(a.log.wait_for("Received handshake initiation"));
    ASSERT_TRUE(b.log.wait_for("Received handshake response"));

    Bytes to_a = ipv4_packet(kAddrB, kAddrA, "after b's handshake");
    b.tun->inject(to_a);
    auto at_a = a.tun->wait_written(1);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0], to_a);
    Bytes to_b = ipv4_packet(kAddrA, kAddrB, "answer on the new session");
    a.tun->inject(to_b);
    auto at_b = b.tun->wait_written(2);
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[1], to_b);
}

TEST_F(TwoDevices, LostInitiationIsRetriedAtItsDeadlineAndTheWaitingPacketDelivered) {
    net->drop_next(1);  // the first initiation, the first datagram sent, is lost
    ASSERT_TRUE(b.device->up());
    ASSERT_TRUE(a.device->up());
    Bytes waiting = ipv4_packet(kAddrA, kAddrB, "waited for the session");
    a.tun->inject(waiting);
    ASSERT_TRUE(a.log.wait_for("Sending handshake initiation"));
    const TimePoint sent = clock->now();
    const auto due = deadline_before(*clock, sent + kRekeyTimeout + kJitterRoom);
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due - sent, kRekeyTimeout);

    clock->advance(*due - sent - kTick);
    EXPECT_EQ(a.log.count("retrying (try 2)"), 0u);
    EXPECT_EQ(a.status_value("last_handshake_time_sec"), "0");
    clock->advance(kTick);
    EXPECT_EQ(a.log.count("Handshake did not complete after 5 seconds, retrying (try 2)"), 1u);
    auto written = b.tun->wait_written(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], waiting);
    EXPECT_NE(a.status_value("last_handshake_time_sec"), "0");
}

// The silence is measured on the engine's clock between two authenticated
// packets: a path back after kPathQuiet is told once, a shorter gap never.
TEST_F(TwoDevices, PeerHeardAgainAfterASilenceTellsThePathIsBack) {
    std::atomic<int> notices{0};
    a.device->on_path_restored([&] { ++notices; });
    bring_up();
    struct Gap {
        Clock::duration silence;
        int notices;  // in all, after the packet that ends it
    };
    // Every gap together stays short of the first timer (a's keep-alive after
    // data, 10 s): only the test's packets cross.
    const Gap gaps[] = {
        {Clock::duration::zero(), 0}, {std::chrono::milliseconds(20), 0},
        {kPathQuiet - kTick, 0},      {kPathQuiet, 1},
        {kPathQuiet - kTick, 1},      {kPathQuiet + std::chrono::milliseconds(500), 2},
    };
    std::size_t sent = 0;
    for (const Gap& gap : gaps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(gap.silence).count());
        clock->advance(gap.silence);
        b.tun->inject(ipv4_packet(kAddrB, kAddrA, "after a gap #" + std::to_string(sent)));
        ++sent;
        ASSERT_EQ(a.tun->wait_written(sent).size(), sent);
        EXPECT_EQ(notices.load(), gap.notices);
    }
}

TEST(Device, FailedBringUpReturnsTheTransportErrorAndLaterUpRetries) {
    auto net = std::make_shared<MemoryNetwork>();
    Node holder(net);
    ASSERT_TRUE(holder.device->ipc_set("listen_port=51999\n"));
    ASSERT_TRUE(holder.device->up());

    Node a(net);
    ASSERT_TRUE(a.device->ipc_set("listen_port=51999\n"));
    a.tun->push_event(TunEvent::up);  // the early bring-up fails
    ASSERT_TRUE(a.log.wait_for("ERROR: [test] "));
    auto result = a.device->up();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "address already in use");
    EXPECT_EQ(a.log.count("Unable to update bind: address already in use"), 2u);

    holder.device->close();
    EXPECT_TRUE(a.device->up());
    EXPECT_EQ(a.status_value("listen_port"), "51999");
}

// Each retry goes out at its own deadline, REKEY_TIMEOUT plus jitter after
// the one before; after the last one the peer gives up, and the persistent
// keep-alive starts it over.
TEST(Device, UnansweredInitiationIsRetriedAtEachDeadlineThenGivenUp) {
    auto net = std::make_shared<MemoryNetwork>();
    auto clock = std::make_shared<ManualClock>();
    Node a(net, nullptr, clock);
    auto gateway = make_keys();
    ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex +
                                  "\npublic_key=" + gateway.public_hex +
                                  "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=25\n"
                                  "allowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(a.device->up());
    ASSERT_TRUE(a.log.wait_for("Sending handshake initiation"));
    TimePoint sent = clock->now();
    auto due = deadline_before(*clock, sent + kRekeyTimeout + kJitterRoom);
    ASSERT_TRUE(due.has_value());
    for (int attempt = 2; attempt <= kMaxHandshakeAttempts + 1; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string retry = "retrying (try " + std::to_string(attempt) + ")";
        ASSERT_GE(*due - sent, kRekeyTimeout);
        ASSERT_LT(*due - sent, kRekeyTimeout + kJitterRoom);
        clock->advance(*due - clock->now() - kTick);
        ASSERT_EQ(a.log.count(retry), 0u);
        clock->advance(kTick);
        ASSERT_EQ(a.log.count(retry), 1u);
        ASSERT_EQ(a.log.count("Sending handshake initiation"), static_cast<std::size_t>(attempt));
        sent = *due;
        due = clock->next_deadline();
        ASSERT_TRUE(due.has_value());
    }
    clock->advance(*due - clock->now());
    EXPECT_EQ(a.log.count("Handshake did not complete after 19 attempts, giving up"), 1u);
    EXPECT_EQ(a.status_value("last_handshake_time_sec"), "0");

    // The keep-alive armed by the last initiation is next: it starts again.
    due = clock->next_deadline();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due - sent, std::chrono::seconds(25));
    clock->advance(*due - clock->now());
    EXPECT_EQ(a.log.count("Sending handshake initiation"),
              static_cast<std::size_t>(kMaxHandshakeAttempts + 2));
}

// The user moves a peer whose initiations go unanswered: the next initiation
// goes to the new endpoint at once, with no timer moved, although one went out
// less than a retry interval before.
TEST(Device, MovedPeerGetsAnInitiationAtItsNewEndpointAtOnce) {
    auto net = std::make_shared<MemoryNetwork>();
    auto clock = std::make_shared<ManualClock>();
    Node a(net, nullptr, clock);
    Node b(net, nullptr, clock);
    ASSERT_TRUE(b.device->ipc_set("private_key=" + b.keys.private_hex +
                                  "\nlisten_port=51820\npublic_key=" + a.keys.public_hex +
                                  "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex +
                                  "\npublic_key=" + b.keys.public_hex +
                                  "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=25\n"
                                  "allowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(b.device->up());
    ASSERT_TRUE(a.device->up());
    ASSERT_TRUE(a.log.wait_for("Sending handshake initiation"));

    auto there = a.bind->parse_endpoint("127.0.0.1:51820");
    ASSERT_TRUE(there.has_value());
    ASSERT_TRUE(a.device->move_peer(b.keys.public_hex, *there));
    EXPECT_EQ(a.status_value("endpoint"), "127.0.0.1:51820");
    ASSERT_TRUE(eventually([&] { return a.status_value("last_handshake_time_sec") != "0"; }));
    EXPECT_EQ(a.log.count("Sending handshake initiation"), 2u);
    EXPECT_EQ(a.log.count("Moving endpoint to 127.0.0.1:51820"), 1u);

    Bytes packet = ipv4_packet(kAddrA, kAddrB, "through the moved peer");
    a.tun->inject(packet);
    auto at_b = b.tun->wait_written(1);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0], packet);
}

TEST(Device, MovingAnUnknownOrMalformedPeerFails) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex + "\n"));
    auto there = a.bind->parse_endpoint("127.0.0.1:51820");
    ASSERT_TRUE(there.has_value());
    const std::string unknown = make_keys().public_hex;
    for (const std::string& key : {unknown, std::string("not hex"), std::string()}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(a.device->move_peer(key, *there));
    }
    EXPECT_FALSE(a.device->move_peer(unknown, nullptr));
}

TEST(Device, ZeroPublicKeyLogsTheInitiationFailureAndKeepsRunning) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex +
                                  "\npublic_key=" + std::string(64, '0') +
                                  "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=25\n"
                                  "allowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(a.device->up());
    ASSERT_TRUE(a.log.wait_for("ERROR: [test] "));
    EXPECT_TRUE(a.log.wait_for("peer(AAAA\u2026AAAA) - Failed to create initiation message: "));
    a.tun->inject(ipv4_packet(kAddrA, kAddrB, "waits"));
    EXPECT_EQ(a.status_value("last_handshake_time_sec"), "0");
}

TEST(Device, OwnPublicKeyMakesNoPeer) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    ASSERT_TRUE(a.device->ipc_set("private_key=" + a.keys.private_hex +
                                  "\npublic_key=" + a.keys.public_hex +
                                  "\nendpoint=127.0.0.1:9\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(a.device->up());
    EXPECT_EQ(a.status().find("public_key="), std::string::npos);
}

TEST(Device, UpEventAndUpCallRaceWithOneBringUp) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    a.tun->push_event(TunEvent::up);
    ASSERT_TRUE(a.log.wait_for("Interface up requested"));
    ASSERT_TRUE(a.device->up());
    EXPECT_TRUE(a.log.wait_for("Interface state was Down, requested Up, now Up"));
    EXPECT_EQ(a.bind->opens(), 1);
    EXPECT_EQ(a.log.count("UDP bind has been updated"), 1u);
}

TEST(Device, CloseEndsBlockedThreadsOnceAndIgnoresLaterUp) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    ASSERT_TRUE(a.device->up());
    ASSERT_TRUE(a.log.wait_for("Routine: receive incoming Open - started"));
    ASSERT_TRUE(a.log.wait_for("Routine: TUN reader - started"));
    a.device->close();
    EXPECT_TRUE(a.tun->closed());
    EXPECT_EQ(a.log.count("Routine: TUN reader - stopped"), 1u);
    EXPECT_EQ(a.log.count("Routine: receive incoming Open - stopped"), 1u);
    EXPECT_EQ(a.log.count("Failed to receive"), 0u);
    EXPECT_EQ(a.log.count("ERROR"), 0u);
    a.device->close();
    EXPECT_TRUE(a.device->up());
    EXPECT_EQ(a.bind->opens(), 1);
    EXPECT_EQ(a.log.count("Device closed"), 1u);
}

TEST(Device, PacketDeviceEndingFirstClosesTheDevice) {
    auto net = std::make_shared<MemoryNetwork>();
    Node a(net);
    ASSERT_TRUE(a.device->up());
    ASSERT_TRUE(a.tun->close());
    ASSERT_TRUE(a.log.wait_for("Device closed"));
    EXPECT_EQ(a.log.count("Routine: receive incoming Open - stopped"), 1u);
    EXPECT_EQ(a.log.count("ERROR"), 0u);
    a.device->close();
    EXPECT_EQ(a.log.count("Device closing"), 1u);
}

/// A transport whose receive function fails as a script says.
class FailingBind final : public MemoryBind {
  public:
    FailingBind(std::shared_ptr<MemoryNetwork> net, Error failure)
        : MemoryBind(std::move(net)), failure_(std::move(failure)) {}
    std::expected<OpenResult, Error> open(std::uint16_t port) override {
        auto opened = MemoryBind::open(port);
        if (!opened) return opened;
        opened->receivers = {[this](std::span<const std::span<std::byte>>, std::span<std::size_t>,
                                    std::span<std::shared_ptr<Endpoint>>,
                                    const BeforeWaiting&) -> std::expected<std::size_t, Error> {
            ++calls;
            return std::unexpected(failure_);
        }};
        return opened;
    }
    std::atomic<int> calls{0};

  private:
    Error failure_;
};

TEST(Device, ReceiveFailuresFollowTheRetryPolicy) {
    struct Case {
        Error failure;
        int calls;           // receive calls before the task ends
        std::size_t logged;  // "Failed to receive Open packet: " lines
    };
    const Case cases[] = {
        {Error::other("boom"), 11, 11},
        {Error{Error::Kind::permanent, "gone for good"}, 1, 1},
        {Error::closed("use of closed network connection"), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.text);
        auto net = std::make_shared<MemoryNetwork>();
        auto failing = std::make_shared<FailingBind>(net, c.failure);
        Node a(net, failing);
        ASSERT_TRUE(a.device->up());
        ASSERT_TRUE(a.log.wait_for("Routine: receive incoming Open - stopped"));
        EXPECT_EQ(failing->calls.load(), c.calls);
        EXPECT_EQ(a.log.count("Failed to receive Open packet: " + c.failure.text), c.logged);
    }
}

}  // namespace
}  // namespace wg::testing
