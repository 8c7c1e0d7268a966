// Connections over a path that silently drops every packet above a size (a
// black hole for full-size segments): the segment size falls to what passes,
// the transfer completes, and the next connection to the same destination
// starts at the size found. Two stacks on one manual clock, joined by a wire
// this test moves by hand, with a one-way delay.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include "crafted_connection.hpp"
#include "crafted_packets.hpp"
#include "stack_pair.hpp"
#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 80;

/// Stacks A and B on one manual clock; the wire carries each packet after
/// `delay` unless it is longer than `largest`.
class ManualWire {
  public:
    /// `loss`: the share of packets lost at random, either way.
    ManualWire(Clock::duration delay, std::size_t largest, double loss = 0)
        : clock_(std::make_shared<ManualClock>()),
          delay_(delay),
          largest_(largest),
          loss_(loss),
          a_(make(kAddressA, link_a_)),
          b_(make(kAddressB, link_b_)) {}

    Stack& a() { return *a_; }
    Stack& b() { return *b_; }
    ManualClock& clock() { return *clock_; }
    std::size_t dropped() const { return dropped_; }
    std::size_t largest_carried() const { return largest_carried_; }
    /// Packets carrying data, and those of them shorter than `largest`.
    std::size_t data_packets() const { return data_packets_; }
    std::size_t short_data_packets() const { return short_data_packets_; }

    void reset_counts() {
        dropped_ = 0;
        largest_carried_ = 0;
    }

    /// Moves the wire and the time on until `done` holds, `limit` at most;
    /// `between` runs after every step (the applications' turn), at least
    /// every `tick`.
    template <typename Done, typename Between>
    bool run_until(Done&& done, Between&& between, Clock::duration limit, Clock::duration tick) {
        const auto until = clock_->now() + limit;
        for (;;) {
            take(*link_a_, b_link());
            take(*link_b_, a_link());
            deliver_due();
            between();
            if (done()) return true;
            take(*link_a_, b_link());
            take(*link_b_, a_link());
            const auto now = clock_->now();
            if (now >= until) return false;
            auto next = std::min(until, now + tick);
            if (const auto deadline = clock_->next_deadline()) next = std::min(next, *deadline);
            if (!in_flight_.empty()) next = std::min(next, in_flight_.front().at);
            clock_->advance(std::max(next, now) - now);
        }
    }

  private:
    struct InFlight {
        Clock::time_point at;
        LinkQueue* to;
        Bytes packet;
    };

    std::unique_ptr<Stack> make(Ipv4Address address, std::shared_ptr<LinkQueue>& link) {
        StackOptions options;
        options.clock = clock_;
        link = LinkQueue::create(4096, 1420);
        auto stack = Stack::create(options);
        EXPECT_TRUE(stack->create_nic(1, link));
        EXPECT_TRUE(stack->add_address(1, address));
        stack->set_default_route(1);
        return stack;
    }
    LinkQueue* a_link() { return link_a_.get(); }
    LinkQueue* b_link() { return link_b_.get(); }

    void take(LinkQueue& from, LinkQueue* to) {
        std::stop_source stopped;
        stopped.request_stop();
        for (;;) {
            const std::size_t n = from.read_outbound(bufs_, sizes_, stopped.get_token());
            if (n == 0) return;
            for (std::size_t i = 0; i < n; ++i) {
                if (sizes_[i] > largest_) {
                    ++dropped_;
                    continue;
                }
                if (sizes_[i] > 100) {
                    ++data_packets_;
                    if (sizes_[i] < largest_) ++short_data_packets_;
                }
                if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss_)
                    continue;
                largest_carried_ = std::max(largest_carried_, sizes_[i]);
                in_flight_.push_back(
                    {clock_->now() + delay_, to,
                     Bytes(storage_[i].begin(),
                           storage_[i].begin() + static_cast<std::ptrdiff_t>(sizes_[i]))});
            }
        }
    }
    void deliver_due() {
        while (!in_flight_.empty() && in_flight_.front().at <= clock_->now()) {
            const InFlight p = std::move(in_flight_.front());
            in_flight_.pop_front();
            p.to->inject_inbound(p.packet);
        }
    }

    std::shared_ptr<ManualClock> clock_;
    Clock::duration delay_;
    std::size_t largest_;
    double loss_;
    std::mt19937 random_{5};
    std::shared_ptr<LinkQueue> link_a_;
    std::shared_ptr<LinkQueue> link_b_;
    std::unique_ptr<Stack> a_;
    std::unique_ptr<Stack> b_;
    std::deque<InFlight> in_flight_;
    std::vector<Bytes> storage_ = std::vector<Bytes>(256, Bytes(2048));
    std::vector<std::span<std::byte>> bufs_{storage_.begin(), storage_.end()};
    std::vector<std::size_t> sizes_ = std::vector<std::size_t>(256);
    std::size_t dropped_ = 0;
    std::size_t largest_carried_ = 0;
    std::size_t data_packets_ = 0;
    std::size_t short_data_packets_ = 0;
};

struct Transfer {
    bool completed = false;
    bool intact = false;
    Clock::duration took{};
};

/// A dials B, writes `data` and closes; B reads it all. The writer hands over
/// `chunk` bytes a second, or everything at once without a chunk.
class Exchange {
  public:
    Exchange(ManualWire& wire, const std::vector<std::byte>& data, std::size_t chunk)
        : wire_(wire), data_(data), chunk_(chunk), start_(wire.clock().now()) {
        stopped_.request_stop();
        auto listener = wire.b().listen_for_tests({1, kAddressB, kPort});
        EXPECT_TRUE(listener);
        if (listener) listener_ = *listener;
        wire.a().async_dial({1, kAddressB, kPort}, start_ + 30s, {}, [this](auto r) {
            if (r) {
                sender_ = *r;
            } else {
                failed_ = true;
            }
        });
    }
    ~Exchange() {
        if (receiver_) receiver_->close();
        if (listener_) listener_->close();
    }

    Transfer run() {
        Transfer result;
        result.completed =
            wire_.run_until([this] { return ended_ || failed_; }, [this] { turn(); }, 120s, 10ms);
        result.took = wire_.clock().now() - start_;
        result.intact = received_ == data_;
        return result;
    }

  private:
    void turn() {
        if (!receiver_ && listener_) {
            if (auto accepted = listener_->accept(stopped_.get_token())) receiver_ = *accepted;
        }
        if (sender_) write();
        while (receiver_ && !ended_) {
            auto r = receiver_->read_some(buffer_);
            if (!r) {
                ended_ = r.error().code != Errc::would_block;
                return;
            }
            if (*r == 0) {
                ended_ = true;
                return;
            }
            received_.insert(received_.end(), buffer_.begin(),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(*r));
        }
    }
    void write() {
        const auto seconds = (wire_.clock().now() - start_) / 1s;
        const std::size_t allowed =
            chunk_ == 0 ? data_.size()
                        : std::min(data_.size(), chunk_ * static_cast<std::size_t>(seconds + 1));
        if (written_ < allowed) {
            if (auto w =
                    sender_->write_some(std::span(data_).subspan(written_, allowed - written_)))
                written_ += *w;
        }
        if (written_ == data_.size() && !shut_) {
            shut_ = true;
            sender_->close();
        }
    }

    ManualWire& wire_;
    const std::vector<std::byte>& data_;
    std::size_t chunk_;
    Clock::time_point start_;
    std::stop_source stopped_;
    std::shared_ptr<TcpListener> listener_;
    std::shared_ptr<TcpConnection> sender_;
    std::shared_ptr<TcpConnection> receiver_;
    bool failed_ = false;
    bool shut_ = false;
    bool ended_ = false;
    std::size_t written_ = 0;
    std::vector<std::byte> received_;
    std::vector<std::byte> buffer_ = std::vector<std::byte>(256 * 1024);
};

Transfer transfer(ManualWire& wire, const std::vector<std::byte>& data, std::size_t chunk = 0) {
    return Exchange(wire, data, chunk).run();
}

struct PathCase {
    const char* name;
    Clock::duration delay;
};

class BlackHoleForFullSegments : public ::testing::TestWithParam<PathCase> {};

// The tunnel's packets of 1,420 bytes become datagrams of 1,480; a path of
// 1,400 that drops fragments carries inner packets of 1,328 at most.
TEST_P(BlackHoleForFullSegments, TheTransferCompletesAndTheNextConnectionStartsAtTheSizeFound) {
    constexpr std::size_t kCarried = 1328;
    ManualWire wire(GetParam().delay, kCarried);
    const auto data = pattern(4 << 20, 7);

    // Written over sixteen seconds: long enough for the search to settle.
    const Transfer first = transfer(wire, data, 256 << 10);
    ASSERT_TRUE(first.completed) << "stalled after " << std::chrono::duration<double>(first.took);
    EXPECT_TRUE(first.intact);
    EXPECT_GT(wire.dropped(), 0u);
    EXPECT_GT(wire.largest_carried(), kCarried - 16) << "the search reached the path's size";

    wire.reset_counts();
    const Transfer second = transfer(wire, data);
    ASSERT_TRUE(second.completed);
    EXPECT_TRUE(second.intact);
    EXPECT_EQ(wire.dropped(), 0u) << "started at the size found";
    EXPECT_GT(wire.largest_carried(), kCarried - 16);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlackHoleForFullSegments,
                         ::testing::Values(PathCase{"local", 0ms}, PathCase{"long", 15ms}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct LossCase {
    const char* name;
    Clock::duration delay;
};

class LossyPath : public ::testing::TestWithParam<LossCase> {};

// Heavy random loss times segments out twice in a row now and then, as a
// black hole does; on a path that has carried full segments that is not
// enough to doubt it, and nearly all the data goes in full segments.
TEST_P(LossyPath, FewSegmentsAreCutForHeavyRandomLoss) {
    ManualWire wire(GetParam().delay, 1420, 0.05);
    const Transfer t = transfer(wire, pattern(8 << 20, 9));
    ASSERT_TRUE(t.completed);
    EXPECT_TRUE(t.intact);
    std::printf("[ figure ] 5%% loss: %zu of %zu data packets short, %.1f s\n",
                wire.short_data_packets(), wire.data_packets(),
                std::chrono::duration<double>(t.took).count());
    EXPECT_LT(wire.short_data_packets() * 100, wire.data_packets());
}

INSTANTIATE_TEST_SUITE_P(Cases, LossyPath,
                         ::testing::Values(LossCase{"local", 0ms}, LossCase{"long", 1ms}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Where the path carries everything, nothing is probed and nothing dropped:
// every data segment is of the handshake's size.
TEST(CleanPath, SegmentsStayAtTheHandshakesSize) {
    ManualWire wire(5ms, 1420);
    const Transfer t = transfer(wire, pattern(1 << 20, 3));
    ASSERT_TRUE(t.completed);
    EXPECT_TRUE(t.intact);
    EXPECT_EQ(wire.dropped(), 0u);
    EXPECT_EQ(wire.largest_carried(), 1420u);
}

/// A connection to a hand-driven peer offering an MSS of 1,380: full
/// segments of 1,368 bytes, packets of 1,420.
class ProbedConnection {
  public:
    static constexpr std::size_t kFull = 1368;
    /// Segments of the base size: packets of 1,200 bytes.
    static constexpr std::size_t kBase = 1200 - 52;

    ProbedConnection() : peer_({}, 7, 0ms, 1380), data_(pattern(8 << 20, 5)) { top_up(); }

    CraftedConnection& peer() { return peer_; }

    /// Keeps the send buffer full.
    void top_up() {
        while (written_ < data_.size()) {
            auto w = peer_.connection().write_some(std::span(data_).subspan(written_));
            if (!w || *w == 0) break;
            written_ += *w;
        }
    }
    /// The data segments the stack sends now, without the time moving.
    std::vector<SentSegment> sent_now() {
        std::vector<SentSegment> data;
        for (const auto& s : peer_.collect(0ms)) {
            if (s.payload == 0) continue;
            data.push_back(s);
            end_ = std::max(end_, s.seq + static_cast<std::uint32_t>(s.payload));
        }
        return data;
    }
    /// The peer acknowledges `ack` (everything sent so far without it).
    void acknowledge(std::optional<std::uint32_t> ack = {}) {
        peer_.send(peer_.peer_next(), 0, ack.value_or(end_));
        top_up();
    }
    std::uint32_t end() const { return end_; }

  private:
    CraftedConnection peer_;
    std::vector<std::byte> data_;
    std::size_t written_ = 0;
    std::uint32_t end_ = 0;
};

std::size_t bytes_of(const std::vector<SentSegment>& segments) {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.payload;
    return n;
}

// A probe too large for the path is lost alone; the fast recovery that repairs
// it (at the size that passes) ends with the window it began with: the loss
// said nothing of congestion.
TEST(PathMtuProbe, ALostProbeIsRepairedAtTheSizeThatPassesAndLeavesTheWindow) {
    ProbedConnection c;
    auto& peer = c.peer();
    const std::uint32_t first = peer.iss() + 1;
    ASSERT_FALSE(c.sent_now().empty());
    // Nothing gets through: the first segment times out twice, and its
    // second retransmission is cut at the base size.
    const auto again = peer.next([&](const SentSegment& s) { return s.seq == first; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, ProbedConnection::kFull);
    const auto cut = peer.next([&](const SentSegment& s) { return s.seq == first; });
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->payload, ProbedConnection::kBase);
    c.sent_now();

    // Everything that passes is acknowledged at once until a probe goes.
    std::optional<SentSegment> probe;
    std::size_t flight = 0;
    for (int round = 0; round < 100 && !probe; ++round) {
        c.acknowledge();
        const auto burst = c.sent_now();
        for (const auto& s : burst) {
            if (s.payload > ProbedConnection::kBase) probe = s;
        }
        flight = bytes_of(burst);
    }
    ASSERT_TRUE(probe) << "no probe went";
    EXPECT_EQ(probe->payload, ProbedConnection::kFull) << "of the size that timed out";

    // The path does not carry it after all: duplicates for it until it goes
    // again, cut.
    std::optional<SentSegment> repair;
    for (int i = 0; i < 3 && !repair; ++i) {
        c.acknowledge(probe->seq);
        for (const auto& s : c.sent_now()) {
            if (s.seq == probe->seq) repair = s;
        }
    }
    ASSERT_TRUE(repair) << "no fast retransmission";
    EXPECT_EQ(repair->payload, ProbedConnection::kBase);

    // The repair and everything after it arrive: the next burst fills the
    // window the flight had before the loss.
    c.acknowledge();
    EXPECT_GE(bytes_of(c.sent_now()) + ProbedConnection::kBase, flight);
}

}  // namespace
}  // namespace tcpip::testing
