// What fast recovery may send on each acknowledgement (proportional rate
// reduction), apart from any connection: the sender replays duplicates and
// partial acknowledgements and sends whatever the quota allows at once.
#include "tcp/proportional_rate_reduction.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tcpip::tcp {
namespace {

constexpr std::uint32_t kMss = 1000;

/// A sender in recovery that always has new data and sends whole segments
/// as soon as the quota allows.
struct Sender {
    ProportionalRateReduction prr;
    std::uint32_t flight = 0;

    void start(std::uint32_t ssthresh, std::uint32_t flight_at_start) {
        flight = flight_at_start;
        prr.start(ssthresh, flight, 3);
        send_retransmission();
    }
    void send_retransmission() { prr.on_sent(kMss); }
    /// Segments sent after this acknowledgement.
    std::uint32_t send_allowed() {
        std::uint32_t sent = 0;
        while (prr.quota() >= kMss) {
            prr.on_sent(kMss);
            flight += kMss;
            ++sent;
        }
        return sent;
    }
    std::uint32_t duplicate() {
        prr.on_duplicate(flight, kMss);
        return send_allowed();
    }
};

TEST(ProportionalRateReduction, OneLossSpreadsSeventyPerCentOfTheDeliveriesOverTheRoundTrip) {
    // 100 segments out, one lost: 96 more duplicates arrive over the round
    // trip. CUBIC's ssthresh is 70 segments.
    Sender sender;
    sender.start(70 * kMss, 100 * kMss);
    std::vector<std::uint32_t> per_ack;
    std::uint32_t total = 1;  // the retransmission
    for (int i = 0; i < 96; ++i) {
        per_ack.push_back(sender.duplicate());
        total += per_ack.back();
    }
    // About ssthresh/RecoverFS of what was delivered, and by the last
    // duplicate exactly ssthresh in the network (the retransmission
    // included): the flight the window will allow once recovery ends.
    EXPECT_NEAR(total, 0.7 * 96, 3.0);
    EXPECT_EQ(sender.flight - (3 + 96) * kMss, 70 * kMss);
    // Never a burst: at most one segment per acknowledgement, and no long
    // silence (never three acknowledgements in a row without a segment).
    int quiet = 0;
    for (const auto sent : per_ack) {
        EXPECT_LE(sent, 1u);
        quiet = sent == 0 ? quiet + 1 : 0;
        EXPECT_LT(quiet, 3);
    }
}

TEST(ProportionalRateReduction, WhenLossesLeaveTheFlightBelowSsthreshItRefillsToSsthreshNotPastIt) {
    Sender sender;
    sender.start(70 * kMss, 100 * kMss);
    for (int i = 0; i < 10; ++i) sender.duplicate();
    ASSERT_EQ(sender.flight, 106 * kMss);  // 0.7 of the 10 delivered, less the retransmission
    // The repair fills the hole and snd.una jumps 60 segments to the next
    // one: 46 segments remain outstanding, well below ssthresh.
    sender.flight -= 60 * kMss;
    sender.prr.on_partial(60 * kMss, sender.flight, kMss);
    EXPECT_EQ(sender.send_allowed(), 24u);  // up to ssthresh at once ...
    EXPECT_EQ(sender.flight, 70 * kMss);
    EXPECT_EQ(sender.duplicate(), 1u);  // ... then one for one
    EXPECT_EQ(sender.duplicate(), 1u);
}

TEST(ProportionalRateReduction, APartialAcknowledgementCountsOnlyWhatItsDuplicatesDidNotReport) {
    ProportionalRateReduction prr;
    prr.start(70 * kMss, 100 * kMss, 3);
    prr.on_sent(kMss);  // the retransmission
    for (int i = 0; i < 10; ++i) prr.on_duplicate(100 * kMss, kMss);
    // Delivered so far: 10 segments; 0.7 * 10 = 7 allowed, 1 sent.
    EXPECT_EQ(prr.quota(), 6 * kMss);
    prr.on_sent(6 * kMss);
    // The hole is filled: snd.una moves past it and the 13 segments the
    // duplicates reported; only the hole itself is new delivery.
    prr.on_partial(14 * kMss, 92 * kMss, kMss);
    // 11 delivered: ceil(7.7) = 7.7 segments' bytes allowed, 7 sent.
    EXPECT_EQ(prr.quota(), 700u);
}

TEST(ProportionalRateReduction, NoQuotaBeforeAnyDelivery) {
    ProportionalRateReduction prr;
    prr.start(70 * kMss, 100 * kMss, 3);
    EXPECT_EQ(prr.quota(), 0u);
}

}  // namespace
}  // namespace tcpip::tcp
