// Delivery-rate samples: what was delivered over the longer of the sending
// and the acknowledging intervals, so neither a burst at the sender nor
// acknowledgements bunched on the way back reads as a faster path.
#include "tcp/delivery_rate.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMss = 1000;
const Clock::time_point kStart = Clock::time_point{} + 1h;

struct RateCase {
    const char* name;
    /// When segment i leaves and when its acknowledgement arrives, in ms.
    double (*sent_at)(int i);
    double (*acked_at)(int i);
    /// The path's true delivery rate, bytes per second, and how far above
    /// and below it the last sample may read.
    double rate;
    double above;
    double below;
};

Clock::time_point at_ms(double ms) {
    return kStart + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::milli>(ms));
}

class DeliveryRateCases : public ::testing::TestWithParam<RateCase> {};

// A hundred segments in a pipeline, the sends and acknowledgements taken in
// time order (a send before an acknowledgement at the same moment).
TEST_P(DeliveryRateCases, ReadThePathNotTheBursts) {
    const auto& c = GetParam();
    constexpr int kSegments = 100;
    DeliveryRate rate;
    RateSample last;
    int sent = 0;
    int acked = 0;
    while (acked < kSegments) {
        if (sent < kSegments && c.sent_at(sent) <= c.acked_at(acked)) {
            const auto seq = static_cast<std::uint32_t>(sent) * kMss;
            rate.on_sent(seq, kMss, static_cast<std::uint32_t>(sent - acked) * kMss,
                         at_ms(c.sent_at(sent)));
            ++sent;
        } else {
            ++acked;
            last = rate.on_ack(static_cast<std::uint32_t>(acked) * kMss, kMss,
                               at_ms(c.acked_at(acked - 1)));
        }
    }
    ASSERT_TRUE(last.valid());
    EXPECT_LE(last.bytes_per_second(), c.rate * (1 + c.above));
    EXPECT_GE(last.bytes_per_second(), c.rate * (1 - c.below));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryRateCases,
                         ::testing::Values(
                             // A segment a millisecond each way: the path's pace.
                             RateCase{"SteadyPace", [](int i) { return 1.0 * i; },
                                      [](int i) { return 40.0 + i; }, 1e6, 0.03, 0.03},
                             // The sender goes twice as fast as the bottleneck delivers: the
                             // acknowledgements' spacing is the rate.
                             RateCase{"ABottleneckSlowerThanTheSender",
                                      [](int i) { return 1.0 * i; },
                                      [](int i) { return 40.0 + 2 * i; }, 5e5, 0.03, 0.03},
                             // Acknowledgements arrive five at a time every 10 ms: no faster
                             // than the sending.
                             RateCase{"AcknowledgementsInBunches", [](int i) { return 2.0 * i; },
                                      [](int i) { return 50.0 + 10 * (i / 5); }, 5e5, 0.05, 0.2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DeliveryRate, DuplicatesCountAsDeliveredOnce) {
    DeliveryRate rate;
    for (std::uint32_t i = 0; i < 4; ++i) rate.on_sent(i * kMss, kMss, i * kMss, kStart);
    // The first segment is lost; the other three draw duplicates.
    for (int i = 0; i < 3; ++i) {
        const RateSample dup = rate.on_duplicate(kMss, kStart + 40ms);
        EXPECT_FALSE(dup.valid()) << "a duplicate says nothing of when its segment left";
        EXPECT_EQ(dup.newly_delivered, kMss);
    }
    EXPECT_EQ(rate.delivered(), 3 * kMss);
    // The retransmission arrives: all four acknowledged at once.
    const RateSample sample = rate.on_ack(4 * kMss, 4 * kMss, kStart + 80ms);
    EXPECT_EQ(sample.newly_delivered, kMss) << "three were already counted";
    EXPECT_EQ(rate.delivered(), 4 * kMss);
}

TEST(DeliveryRate, MarksWhatWasSentWhileTheApplicationWasTheLimit) {
    DeliveryRate rate;
    rate.on_sent(0, kMss, 0, kStart);
    rate.on_app_limited(kMss);
    rate.on_sent(kMss, kMss, kMss, kStart + 1ms);
    EXPECT_FALSE(rate.on_ack(kMss, kMss, kStart + 40ms).app_limited);
    EXPECT_TRUE(rate.on_ack(2 * kMss, kMss, kStart + 41ms).app_limited);
    // Once the bubble is delivered, samples count again.
    rate.on_sent(2 * kMss, kMss, 0, kStart + 42ms);
    EXPECT_FALSE(rate.on_ack(3 * kMss, kMss, kStart + 82ms).app_limited);
}

}  // namespace
}  // namespace tcpip::tcp
