// Connection ends against the Linux kernel's TCP: half-close either way, the
// peer's reset, a refused dial and a dial nobody answers.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kernel_link.hpp"
#include "kernel_sockets.hpp"
#include "testkit/case_name.hpp"
#include "testkit/on_failure.hpp"
#include "testkit/watchdog.hpp"

namespace tcpip::systest {
namespace {

using namespace testkit;

using namespace std::chrono_literals;

std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

/// One end of a connection, a kernel socket or a stack connection, driven the
/// same way.
class End {
  public:
    virtual ~End() = default;
    virtual bool send(std::string_view text) = 0;
    virtual bool shutdown_write() = 0;
    /// Everything up to the end of stream; nullopt when the stream failed.
    virtual std::optional<std::string> read_to_end() = 0;
    virtual void close() = 0;
};

class KernelEnd final : public End {
  public:
    explicit KernelEnd(UniqueFd fd) : fd_(std::move(fd)) {}
    bool send(std::string_view text) override {
        return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    bool shutdown_write() override { return ::shutdown(fd_.get(), SHUT_WR) == 0; }
    std::optional<std::string> read_to_end() override {
        std::string all;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n == 0) return all;
            if (n < 0) return std::nullopt;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void close() override { fd_.reset(); }

  private:
    UniqueFd fd_;
};

class StackEnd final : public End {
  public:
    StackEnd(std::shared_ptr<TcpConnection> conn, std::stop_token stop)
        : conn_(std::move(conn)), stop_(std::move(stop)) {}
    bool send(std::string_view text) override {
        return conn_->write_all(as_bytes(text), stop_).has_value();
    }
    bool shutdown_write() override { return conn_->shutdown_write().has_value(); }
    std::optional<std::string> read_to_end() override {
        std::string all;
        std::array<std::byte, 4096> buffer;
        for (;;) {
            const auto n = conn_->read(buffer, stop_);
            if (!n) return std::nullopt;
            if (*n == 0) return all;
            all.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    }
    void close() override { conn_->close(); }

  private:
    std::shared_ptr<TcpConnection> conn_;
    std::stop_token stop_;
};

/// A kernel link with one connection from the stack to a kernel listener.
struct Connected {
    std::unique_ptr<KernelLink> link;
    std::shared_ptr<TcpConnection> stack_side;
    UniqueFd kernel_side;
};

void connect(Connected& out, std::stop_token stop) {
    auto link = KernelLink::create();
    ASSERT_TRUE(link.has_value()) << link.error();
    out.link = std::move(*link);
    auto listener = KernelListener::open(out.link->ns(), KernelLink::kernel_address);
    ASSERT_TRUE(listener.has_value());
    auto dialed = out.link->stack().dial(out.link->kernel_endpoint(listener->port),
                                         std::chrono::steady_clock::now() + 30s, stop);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    out.stack_side = std::move(*dialed);
    out.kernel_side = listener->accept();
    ASSERT_TRUE(out.kernel_side.valid());
}

struct HalfCloseCase {
    const char* name;
    bool stack_ends_first;
};

class HalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(HalfClose, TheOtherSideKeepsSendingAfterTheFirstFin) {
    const testkit::Watchdog watchdog(120s);
    Connected c;
    ASSERT_NO_FATAL_FAILURE(connect(c, watchdog.token()));
    StackEnd stack_end(c.stack_side, watchdog.token());
    KernelEnd kernel_end(std::move(c.kernel_side));
    End& first = GetParam().stack_ends_first ? static_cast<End&>(stack_end) : kernel_end;
    End& second = GetParam().stack_ends_first ? static_cast<End&>(kernel_end) : stack_end;

    ASSERT_TRUE(first.send("request, then my FIN"));
    ASSERT_TRUE(first.shutdown_write());
    EXPECT_EQ(second.read_to_end(), "request, then my FIN");

    // The half-closed side still receives, up to the second FIN.
    std::string answer(1 << 20, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 23);
    bool answered = false;
    {
        std::jthread answering([&] {
            answered = second.send(answer);
            second.close();
        });
        const OnFailure unblock([&] { first.close(); });
        const auto received = first.read_to_end();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->size(), answer.size());
        EXPECT_TRUE(*received == answer);
    }
    EXPECT_TRUE(answered);
    first.close();
    EXPECT_FALSE(watchdog.fired());
}

INSTANTIATE_TEST_SUITE_P(Kernel, HalfClose,
                         ::testing::Values(HalfCloseCase{"stack_first", true},
                                           HalfCloseCase{"kernel_first", false}),
                         CaseName{});

TEST(KernelReset, AbortiveCloseFailsTheStackSideWithReset) {
    const testkit::Watchdog watchdog(120s);
    Connected c;
    ASSERT_NO_FATAL_FAILURE(connect(c, watchdog.token()));

    std::expected<std::size_t, Error> read_result = 0;
    {
        std::jthread reader([&] {
            std::array<std::byte, 256> buffer;
            read_result = c.stack_side->read(buffer, watchdog.token());
        });
        const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
        ASSERT_EQ(::setsockopt(c.kernel_side.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                               sizeof abort_on_close),
                  0);
        c.kernel_side.reset();
    }
    ASSERT_FALSE(read_result.has_value());
    EXPECT_EQ(read_result.error().code, Errc::connection_reset);

    // The connection stays failed for writing too.
    const std::string_view more = "after the reset";
    const auto written = c.stack_side->write_some(as_bytes(more));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, Errc::connection_reset);
    EXPECT_FALSE(watchdog.fired());
}

TEST(KernelReset, StackClosingWithUnreadDataResetsTheKernelSide) {
    const testkit::Watchdog watchdog(120s);
    Connected c;
    ASSERT_NO_FATAL_FAILURE(connect(c, watchdog.token()));
    const std::string_view unread = "never read";
    ASSERT_EQ(::send(c.kernel_side.get(), unread.data(), unread.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(unread.size()));

    // Wait until the bytes are there, then close without reading them.
    auto readable = std::make_shared<std::promise<void>>();
    c.stack_side->wait_readable([readable](Batch&) { readable->set_value(); });
    ASSERT_EQ(readable->get_future().wait_for(60s), std::future_status::ready);
    c.stack_side->close();

    char buffer[64];
    errno = 0;
    EXPECT_EQ(::recv(c.kernel_side.get(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

struct RefusedCase {
    const char* name;
    Ipv4Address address;
};

class RefusedDial : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDial, ClosedPortIsRefused) {
    auto link = KernelLink::create();
    ASSERT_TRUE(link.has_value()) << link.error();
    // No listener on port 9 anywhere: the kernel answers with a reset, and the
    // stack's own address is handled inside the stack.
    const auto result =
        (*link)->stack().dial(FullAddress{.nic = 1, .address = GetParam().address, .port = 9},
                              std::chrono::steady_clock::now() + 60s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Errc::connection_refused);
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedDial,
                         ::testing::Values(RefusedCase{"kernel_port", KernelLink::kernel_address},
                                           RefusedCase{"own_address", KernelLink::stack_address}),
                         CaseName{});

struct UnansweredCase {
    const char* name;
    std::chrono::seconds deadline;
    bool stop_early;
    Errc expected;
};

class UnansweredDial : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredDial, EndsByDeadlineOrStopWithoutAReset) {
    std::mutex seen_mutex;
    std::vector<std::uint8_t> flags_seen;
    // KernelLink::unanswered_address, 198.18.1.9, as the header holds it.
    constexpr std::uint32_t kUnanswered = 0xc6120109u;
    KernelLinkOptions options{.to_stack = {},
                              .to_kernel = [&](std::span<const std::byte> packet, std::uint64_t) {
                                  const auto segment = tcp_segment(packet);
                                  if (!segment.empty() && ipv4_destination(packet) == kUnanswered) {
                                      const std::lock_guard lock(seen_mutex);
                                      flags_seen.push_back(tcp_flags(segment));
                                  }
                                  return Fate::pass;
                              }};
    auto link = KernelLink::create(std::move(options));
    ASSERT_TRUE(link.has_value()) << link.error();

    std::optional<testkit::Watchdog> stopper;
    if (GetParam().stop_early) stopper.emplace(1s);
    const auto result = (*link)->stack().dial(
        FullAddress{.nic = 1, .address = KernelLink::unanswered_address, .port = 80},
        std::chrono::steady_clock::now() + GetParam().deadline,
        stopper ? stopper->token() : std::stop_token{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, GetParam().expected);

    const std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(flags_seen.empty());
    for (const auto flags : flags_seen) EXPECT_EQ(flags, tcp_syn);
}

INSTANTIATE_TEST_SUITE_P(Kernel, UnansweredDial,
                         ::testing::Values(UnansweredCase{"deadline", 2s, false, Errc::timed_out},
                                           UnansweredCase{"stop", 600s, true, Errc::cancelled}),
                         CaseName{});

}  // namespace
}  // namespace tcpip::systest
