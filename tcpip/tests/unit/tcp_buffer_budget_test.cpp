// The stack's budget for connection buffers, on two stacks joined by the
// test thread on one manual clock: many connections whose reader stops while
// their writer goes on hold no more than the budget between them, and every
// byte arrives once the reader takes them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"

namespace tcpip::testing {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4Address kWriterAddress{{10, 0, 0, 1}};
constexpr Ipv4Address kReaderAddress{{10, 0, 0, 2}};

std::byte pattern(std::size_t connection, std::uint64_t offset) {
    return static_cast<std::byte>((offset + connection * 31) % 251);
}

/// Two stacks on one manual clock, each packet carried as soon as it is sent.
class ManualWire {
  public:
    explicit ManualWire(std::size_t budget)
        : clock_(std::make_shared<ManualClock>()),
          writer_link_(LinkQueue::create(8192)),
          reader_link_(LinkQueue::create(8192)) {
        StackOptions options;
        options.clock = clock_;
        options.buffer_budget = budget;
        writer_ = Stack::create(options);
        reader_ = Stack::create(options);
        join(*writer_, writer_link_, kWriterAddress);
        join(*reader_, reader_link_, kReaderAddress);
        storage_.assign(512, std::vector<std::byte>(2048));
        bufs_.assign(storage_.begin(), storage_.end());
        sizes_.resize(storage_.size());
    }

    Stack& writer() { return *writer_; }
    Stack& reader() { return *reader_; }

    /// Carries packets both ways until neither stack has more to send.
    void pump() {
        while (carry(*writer_link_, *reader_link_) + carry(*reader_link_, *writer_link_) > 0) {
        }
    }
    /// Moves the time on by `by`, carrying packets before and after.
    void step(std::chrono::milliseconds by) {
        pump();
        clock_->advance(by);
        pump();
    }

  private:
    static void join(Stack& stack, const std::shared_ptr<LinkQueue>& link, Ipv4Address address) {
        (void)stack.create_nic(1, link);
        (void)stack.add_address(1, address);
        stack.set_default_route(1);
    }
    std::size_t carry(LinkQueue& from, LinkQueue& to) {
        std::stop_source stopped;
        stopped.request_stop();
        const std::size_t n = from.read_outbound(bufs_, sizes_, stopped.get_token());
        for (std::size_t i = 0; i < n; ++i) {
            to.inject_inbound(std::span<const std::byte>(storage_[i].data(), sizes_[i]));
        }
        return n;
    }

    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<LinkQueue> writer_link_;
    std::shared_ptr<LinkQueue> reader_link_;
    std::unique_ptr<Stack> writer_;
    std::unique_ptr<Stack> reader_;
    std::vector<std::vector<std::byte>> storage_;
    std::vector<std::span<std::byte>> bufs_;
    std::vector<std::size_t> sizes_;
};

/// One connection: the writer's end, the reader's end, and how far each got.
struct Stream {
    std::shared_ptr<TcpConnection> out;
    std::shared_ptr<TcpConnection> in;
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    bool intact = true;
};

class BufferBudgetOnAWire : public ::testing::Test {
  protected:
    static constexpr std::size_t kStreams = 8;
    static constexpr std::size_t kWritePerStep = 256 * 1024;
    /// Room for every connection's first buffers (128 KiB each) and as much
    /// again for them to grow.
    static constexpr std::size_t kBudget = 2 * kStreams * 128 * 1024;

    BufferBudgetOnAWire() : wire_(kBudget) {
        auto listener = wire_.reader().listen_for_tests({1, kReaderAddress, 80});
        EXPECT_TRUE(listener);
        if (!listener) return;
        for (std::size_t i = 0; i < kStreams; ++i) {
            Stream s;
            wire_.writer().async_dial({1, kReaderAddress, 80},
                                      std::chrono::steady_clock::now() + 1h, {}, [&s](auto r) {
                                          if (r) s.out = *r;
                                      });
            wire_.pump();
            auto accepted = (*listener)->accept();
            EXPECT_TRUE(accepted && s.out);
            if (accepted) s.in = *accepted;
            streams_.push_back(std::move(s));
        }
    }

    void write(Stream& s, std::size_t index, std::size_t bytes) {
        std::vector<std::byte> chunk(bytes);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(index, s.written + i);
        const auto n = s.out->write_some(chunk);
        if (n) s.written += *n;
    }
    void read(Stream& s, std::size_t index) {
        std::vector<std::byte> buffer(256 * 1024);
        for (;;) {
            const auto n = s.in->read_some(buffer);
            if (!n || *n == 0) return;
            for (std::size_t i = 0; i < *n; ++i) {
                if (buffer[i] != pattern(index, s.read + i)) s.intact = false;
            }
            s.read += *n;
        }
    }
    /// `steps` milliseconds of writing to every stream, and of reading when
    /// `reading`; the most the buffers of either stack took meanwhile.
    std::size_t run(int steps, bool writing, bool reading,
                    std::size_t write_per_step = kWritePerStep) {
        std::size_t most = 0;
        for (int t = 0; t < steps; ++t) {
            for (std::size_t i = 0; i < streams_.size(); ++i) {
                if (writing) write(streams_[i], i, write_per_step);
                wire_.pump();
                if (reading) read(streams_[i], i);
                wire_.pump();
            }
            wire_.step(1ms);
            most = std::max({most, wire_.writer().buffer_memory_for_tests(),
                             wire_.reader().buffer_memory_for_tests()});
        }
        return most;
    }

    ManualWire wire_;
    std::vector<Stream> streams_;
};

TEST_F(BufferBudgetOnAWire, ReadersThatStopHoldNoMoreThanTheBudgetAndLoseNothing) {
    ASSERT_EQ(streams_.size(), kStreams);
    // Fast readers first, so that the buffers want to grow; then the readers
    // stop while the writers go on.
    const std::size_t while_read = run(100, true, true);
    const std::size_t while_stopped = run(200, true, false);
    EXPECT_LE(while_read, kBudget);
    EXPECT_LE(while_stopped, kBudget);
    // The readers take everything again; every byte arrives, in order.
    run(200, false, true);
    for (const Stream& s : streams_) {
        EXPECT_GT(s.written, 4 * kWritePerStep);
        EXPECT_EQ(s.read, s.written);
        EXPECT_TRUE(s.intact);
    }
}

TEST_F(BufferBudgetOnAWire, AConnectionGrowsAgainOnceOthersGiveMemoryBack) {
    ASSERT_EQ(streams_.size(), kStreams);
    run(100, true, true);
    for (std::size_t i = 1; i < streams_.size(); ++i) {
        streams_[i].out->close();
        streams_[i].in->close();
    }
    streams_.resize(1);
    run(20, false, true);
    const std::size_t alone = wire_.reader().buffer_memory_for_tests();
    const std::size_t grown = run(200, true, true, 4 * kWritePerStep);
    EXPECT_GT(grown, alone + 512 * 1024) << "the one left grows into the memory the others freed";
}

}  // namespace
}  // namespace tcpip::testing
