// The model-based controller against a simulated path, a round at a time:
// the path carries at most its bandwidth times its round trip per round,
// and every acknowledgement of a round reports the rate it delivered at.
// What it must find (the bottleneck, and a flight of two bandwidth-delay
// products), what a random loss must not change, and what too much loss
// must.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tcp/congestion_control.hpp"

namespace tcpip::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMss = 1000;

class SimulatedPath {
  public:
    /// `bytes_per_second` at the bottleneck, `rtt` without queues.
    SimulatedPath(double bytes_per_second, Clock::duration rtt)
        : rate_(bytes_per_second), rtt_(rtt), cc_(make_bbr(kMss)) {}

    CongestionControl& cc() { return *cc_; }
    double bdp() const { return rate_ * seconds(rtt_); }
    Clock::time_point now() const { return now_; }

    /// One round: the window's worth (or what pacing lets out in a round
    /// trip) is sent; the path delivers what its bandwidth allows, one
    /// segment per acknowledgement; `lost` segments of it are reported lost.
    void round(std::uint32_t lost = 0) {
        const double paced = cc_->pacing_rate(rtt_) * seconds(rtt_);
        const auto flight = static_cast<std::uint32_t>(std::min<double>(cc_->cwnd(), paced));
        const auto carried = static_cast<std::uint32_t>(std::min<double>(flight, bdp()));
        now_ += rtt_;
        // The acknowledgement that ends the last round finds this round's
        // flight out.
        cc_->on_delivery(RateSample{}, flight, now_);
        cc_->on_round_start();
        for (std::uint32_t i = 0; i < lost; ++i) cc_->on_lost(kMss);
        const double delivering = static_cast<double>(carried) / seconds(rtt_);
        for (std::uint32_t done = 0; done < carried; done += kMss) {
            RateSample sample;
            sample.newly_delivered = kMss;
            sample.delivered = carried;
            sample.interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(carried / delivering));
            cc_->on_rtt_sample(rtt_, now_);
            cc_->on_delivery(sample, flight - done - kMss, now_);
            cc_->on_ack(kMss, flight - done - kMss, now_, rtt_);
        }
    }

    /// A round of a recovery: `flight` goes out, as the recovery's quota
    /// lets it, and the acknowledgements report deliveries but, as during a
    /// recovery, do not grow the window.
    void held_round(std::uint32_t flight) {
        const auto carried = static_cast<std::uint32_t>(std::min<double>(flight, bdp()));
        now_ += rtt_;
        cc_->on_delivery(RateSample{}, flight, now_);
        cc_->on_round_start();
        for (std::uint32_t done = 0; done < carried; done += kMss) {
            RateSample sample;
            sample.newly_delivered = kMss;
            sample.delivered = carried;
            sample.interval = rtt_;
            cc_->on_rtt_sample(rtt_, now_);
            cc_->on_delivery(sample, flight - done - kMss, now_);
        }
    }

    void rounds(int n) {
        for (int i = 0; i < n; ++i) round();
    }

  private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    double rate_;
    Clock::duration rtt_;
    Clock::time_point now_ = Clock::time_point{} + 1h;
    std::unique_ptr<CongestionControl> cc_;
};

// 10 Mbit/s over 40 ms: a product of 50 kB.
constexpr double kRate = 1.25e6;

TEST(Bbr, FindsTheBottleneckAndKeepsTwoProductsInFlight) {
    SimulatedPath path(kRate, 40ms);
    EXPECT_TRUE(path.cc().in_slow_start());
    path.rounds(30);
    EXPECT_FALSE(path.cc().in_slow_start()) << "startup saw the bandwidth stop growing";
    EXPECT_NEAR(path.cc().cwnd(), 2 * path.bdp(), 0.25 * path.bdp());
    EXPECT_GT(path.cc().pacing_rate(40ms), 0.85 * kRate);
    EXPECT_LT(path.cc().pacing_rate(40ms), 1.3 * kRate);
}

TEST(Bbr, StartupDoublesTheFlightEachRound) {
    SimulatedPath path(100 * kRate, 40ms);
    path.rounds(3);
    const std::uint32_t before = path.cc().cwnd();
    path.round();
    EXPECT_GE(path.cc().cwnd(), 2 * before - kMss);
}

TEST(Bbr, ARandomLossChangesNeitherWindowNorPace) {
    SimulatedPath path(kRate, 40ms);
    path.rounds(30);
    const std::uint32_t cwnd = path.cc().cwnd();
    const double pace = path.cc().pacing_rate(40ms);
    path.cc().on_enter_recovery(cwnd);
    EXPECT_EQ(path.cc().ssthresh(), cwnd) << "recovery keeps the flight";
    path.round(1);  // one segment in a hundred
    path.cc().on_exit_recovery(cwnd);
    EXPECT_EQ(path.cc().cwnd(), cwnd);
    EXPECT_EQ(path.cc().pacing_rate(40ms), pace);
}

struct StartupRecoveryCase {
    const char* name;
    /// What the recovery does, begun with the window `cwnd`.
    void (*recovery)(SimulatedPath& path, std::uint32_t cwnd);
};

class StartupThroughARecovery : public ::testing::TestWithParam<StartupRecoveryCase> {};

// On a path with random loss the first loss comes early, at a fraction of the
// bandwidth: startup goes on through a recovery that repairs one segment, or
// the model starts far below the path and only probes (a quarter more every
// few seconds) raise it. With 1% random loss a recovery goes on most rounds,
// and a window does not grow while one lasts: rounds it held show no growth
// of the rate, but are no sign of a full pipe.
TEST_P(StartupThroughARecovery, GoesOnOnceItEnds) {
    SimulatedPath path(100 * kRate, 40ms);
    path.rounds(5);
    ASSERT_TRUE(path.cc().in_slow_start());
    const std::uint32_t cwnd = path.cc().cwnd();
    path.cc().on_enter_recovery(cwnd);
    GetParam().recovery(path, cwnd);
    path.cc().on_exit_recovery(cwnd);
    path.round();
    EXPECT_TRUE(path.cc().in_slow_start());
    path.round();
    EXPECT_GE(path.cc().cwnd(), 2 * cwnd) << "still doubling";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupThroughARecovery,
    ::testing::Values(StartupRecoveryCase{"ALoneLoss", [](SimulatedPath& path,
                                                          std::uint32_t) { path.round(1); }},
                      StartupRecoveryCase{"RoundsItHeld",
                                          [](SimulatedPath& path, std::uint32_t cwnd) {
                                              for (int i = 0; i < 5; ++i) path.held_round(cwnd);
                                          }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Bbr, StartupEndsAtARoundThatLostMuch) {
    SimulatedPath path(100 * kRate, 40ms);
    path.rounds(5);
    ASSERT_TRUE(path.cc().in_slow_start());
    const std::uint32_t cwnd = path.cc().cwnd();
    path.round(cwnd / kMss / 10);  // a tenth of the round's data
    path.round();
    EXPECT_FALSE(path.cc().in_slow_start());
    EXPECT_LE(path.cc().cwnd(), 2 * cwnd);
}

// A timeout in startup is a queue's overflow, or an outage: every segment in
// flight counts as lost, and startup ends there and then, rather than going
// on at more than twice the bandwidth through the go-back-N that follows
// until the round ends (which waits on its repairs). So does a probe.
TEST(Bbr, StartupEndsAtATimeout) {
    SimulatedPath path(100 * kRate, 40ms);
    path.rounds(5);
    ASSERT_TRUE(path.cc().in_slow_start());
    const double startup_pace = path.cc().pacing_rate(40ms);
    path.cc().on_timeout(path.cc().cwnd());
    EXPECT_FALSE(path.cc().in_slow_start());
    EXPECT_LT(path.cc().pacing_rate(40ms), startup_pace / 2) << "draining";
}

TEST(Bbr, AProbeEndsAtATimeout) {
    SimulatedPath path(kRate, 40ms);
    path.rounds(30);
    for (int i = 0; i < 400 && path.cc().pacing_rate(40ms) < 1.2 * kRate; ++i) path.round();
    ASSERT_GT(path.cc().pacing_rate(40ms), 1.2 * kRate) << "never probed for more";
    path.cc().on_timeout(path.cc().cwnd());
    EXPECT_LT(path.cc().pacing_rate(40ms), kRate);
}

TEST(Bbr, AfterATimeoutItStartsFromOneSegmentWithItsModel) {
    SimulatedPath path(kRate, 40ms);
    path.rounds(30);
    const double pace = path.cc().pacing_rate(40ms);
    path.cc().on_timeout(path.cc().cwnd());
    EXPECT_EQ(path.cc().cwnd(), kMss);
    EXPECT_EQ(path.cc().pacing_rate(40ms), pace) << "the bandwidth is still known";
    path.rounds(8);
    EXPECT_NEAR(path.cc().cwnd(), 2 * path.bdp(), 0.25 * path.bdp());
}

// A probe that overflowed a queue ends in a timeout: the round that finds the
// losses sees a flight of one segment. The cap those losses set comes from the
// flight they were found in (or 0.7 of the model's product), not from that one
// segment, which would hold the connection at a few segments for seconds.
TEST(Bbr, LossesFoundAtATimeoutWhileProbingCapAtTheFlightTheyCameFrom) {
    SimulatedPath path(kRate, 40ms);
    path.rounds(30);
    for (int i = 0; i < 400 && path.cc().pacing_rate(40ms) < 1.2 * kRate; ++i) path.round();
    ASSERT_GT(path.cc().pacing_rate(40ms), 1.2 * kRate) << "never probed for more";
    const std::uint32_t flight = path.cc().cwnd();
    path.cc().on_timeout(flight);
    ASSERT_EQ(path.cc().cwnd(), kMss);
    // The retransmission's acknowledgement: nothing else is in flight.
    path.cc().on_delivery(RateSample{.newly_delivered = kMss}, 0, path.now());
    path.rounds(10);
    EXPECT_GE(path.cc().cwnd(), path.bdp());
}

// A probe grows the flight from the window it began with by one segment, then
// two, four and so on each round, rather than by a quarter of the product at
// once: a queue that overflowed at the last probe overflows by a few segments
// this time, not by thousands.
TEST(Bbr, AProbeRaisesItsFlightAFewSegmentsARoundAtFirst) {
    SimulatedPath path(kRate, 40ms);
    path.rounds(30);
    std::uint32_t before = path.cc().cwnd();
    for (int i = 0; i < 400 && path.cc().pacing_rate(40ms) < 1.2 * kRate; ++i) {
        before = path.cc().cwnd();
        path.round();
    }
    ASSERT_GT(path.cc().pacing_rate(40ms), 1.2 * kRate) << "never probed for more";
    std::uint32_t step = kMss;
    for (int round = 0; round < 3; ++round) {
        EXPECT_LE(path.cc().cwnd(), before + step) << "round " << round;
        before = path.cc().cwnd();
        step *= 2;
        path.round();
    }
    EXPECT_GT(path.cc().cwnd(), before - 3 * kMss) << "the probe still grows";
}

}  // namespace
}  // namespace tcpip::tcp
