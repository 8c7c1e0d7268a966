// The stack's connection request as the Linux kernel receives it: the SYN's
// bytes on the wire, and what the kernel made of them.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "kernel_link.hpp"
#include "kernel_sockets.hpp"

namespace tcpip::systest {
namespace {

using namespace testkit;

using namespace std::chrono_literals;

std::vector<std::uint8_t> to_vector(std::span<const std::byte> bytes) {
    std::vector<std::uint8_t> out;
    for (const auto b : bytes) out.push_back(std::to_integer<std::uint8_t>(b));
    return out;
}

class KernelHandshake : public ::testing::Test {
  protected:
    void SetUp() override {
        KernelLinkOptions options{
            .to_stack = {}, .to_kernel = [this](std::span<const std::byte> packet, std::uint64_t) {
                const std::lock_guard lock(mutex_);
                if (!syn_ && is_syn_only(packet)) syn_.emplace(packet.begin(), packet.end());
                return Fate::pass;
            }};
        auto link = KernelLink::create(std::move(options));
        ASSERT_TRUE(link.has_value()) << link.error();
        link_ = std::move(*link);
        auto listener = KernelListener::open(link_->ns(), KernelLink::kernel_address);
        ASSERT_TRUE(listener.has_value());
        auto dialed = link_->stack().dial(link_->kernel_endpoint(listener->port),
                                          std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
        conn_ = std::move(*dialed);
        accepted_ = listener->accept();
        ASSERT_TRUE(accepted_.valid());
    }
    void TearDown() override {
        if (conn_) conn_->close();
    }

    std::vector<std::byte> syn() {
        const std::lock_guard lock(mutex_);
        return syn_.value_or(std::vector<std::byte>{});
    }

    std::mutex mutex_;
    std::optional<std::vector<std::byte>> syn_;
    std::unique_ptr<KernelLink> link_;
    std::shared_ptr<TcpConnection> conn_;
    UniqueFd accepted_;
};

TEST_F(KernelHandshake, SynCarriesTheAgreedHeaderAndOptions) {
    const std::vector<std::byte> packet = syn();
    ASSERT_NE(ipv4_header_length(packet), 0u);
    EXPECT_EQ(ipv4_header_length(packet), 20u) << "no IP options";
    EXPECT_EQ(ipv4_ttl(packet), 64);
    EXPECT_FALSE(ipv4_dont_fragment(packet));
    const auto segment = tcp_segment(packet);
    ASSERT_FALSE(segment.empty());
    EXPECT_EQ(tcp_window(segment), 27520) << "20 MSS rounded down to a multiple of 128";

    // MSS 1380; NOP NOP TS(val, ecr 0); NOP WS 7. No SACK-permitted.
    const auto options = to_vector(tcp_options(segment));
    ASSERT_EQ(options.size(), 20u);
    const std::vector<std::uint8_t> mss_nops_ts{2, 4, 0x05, 0x64, 1, 1, 8, 10};
    EXPECT_EQ(std::vector<std::uint8_t>(options.begin(), options.begin() + 8), mss_nops_ts);
    EXPECT_EQ(std::vector<std::uint8_t>(options.begin() + 12, options.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 0}))
        << "a SYN echoes no timestamp";
    EXPECT_EQ(std::vector<std::uint8_t>(options.begin() + 16, options.end()),
              (std::vector<std::uint8_t>{1, 3, 3, 7}));
}

TEST_F(KernelHandshake, KernelAgreesToScalingAndTimestampsWithoutSack) {
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(accepted_.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE);
    EXPECT_EQ(static_cast<int>(info.tcpi_snd_wscale), 7);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_FALSE(info.tcpi_options & TCPI_OPT_SACK);
    // The stack's MSS less the 12 bytes of timestamp option.
    EXPECT_EQ(info.tcpi_snd_mss, 1368u);
}

}  // namespace
}  // namespace tcpip::systest
