// The sequence variables' derived quantities, across the wrap.
#include "tcp/sequence_variables.hpp"

#include <gtest/gtest.h>

namespace tcpip::tcp {
namespace {

TEST(SequenceVariables, FlightUnsentAndAdvertisedCountModulo32Bits) {
    constexpr std::uint32_t iss = 0xffff'fff0;
    SendSequence snd = SendSequence::starting_at(iss);
    EXPECT_EQ(snd.flight(), 0u);
    EXPECT_EQ(snd.end, iss + 1) << "room for the SYN";
    snd.una = iss + 1;
    snd.nxt = iss + 0x21;  // past the wrap
    snd.end = iss + 0x41;
    EXPECT_EQ(snd.flight(), 0x20u);
    EXPECT_EQ(snd.unsent(), 0x20u);
    snd.nxt = snd.end + 1;  // a FIN sent
    EXPECT_EQ(snd.unsent(), 0u);

    ReceiveSequence rcv;
    rcv.nxt = 0xffff'ff00;
    rcv.adv = 0x100;
    EXPECT_EQ(rcv.advertised(), 0x200u);
    rcv.adv = rcv.nxt - 1;  // the window shrank below what arrived
    EXPECT_EQ(rcv.advertised(), 0u);
}

}  // namespace
}  // namespace tcpip::tcp
