#include "cookie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "noise.hpp"
#include "protocol_test_support.hpp"

namespace wg {
namespace {

using namespace std::chrono_literals;

using test::new_identity;

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

/// An initiator (with its CookieGenerator for the responder) and a
/// responder (with its CookieChecker).
class CookieExchange : public ::testing::Test {
  protected:
    StaticIdentity initiator_id = new_identity();
    StaticIdentity responder_id = new_identity();
    Handshake handshake{initiator_id, responder_id.public_key};
    CookieGenerator generator{responder_id.public_key};
    CookieChecker checker{responder_id.public_key};
    const std::array<std::uint8_t, 6> source{192, 0, 2, 7, 0x1f, 0x90};
    TimePoint now = TimePoint{} + 5000s;

    std::array<std::uint8_t, InitiationLayout::size> initiation() {
        std::array<std::uint8_t, InitiationLayout::size> msg{};
        EXPECT_TRUE(handshake.create_initiation(0x0badcafe, msg).has_value());
        generator.add_macs(msg, now);
        return msg;
    }

    static std::span<const std::uint8_t> mac2_of(std::span<const std::uint8_t> msg) {
        return msg.last(kMacFieldSize);
    }
};

TEST_F(CookieExchange, Mac1IsCheckedAndMac2IsZeroWithoutACookie) {
    auto msg = initiation();
    EXPECT_FALSE(all_zero(std::span(msg).subspan(InitiationLayout::mac1, kMacFieldSize)));
    EXPECT_TRUE(all_zero(mac2_of(msg)));
    EXPECT_TRUE(checker.check_mac1(msg));
    EXPECT_FALSE(checker.check_mac2(msg, source, now));

    struct Case {
        const char* what;
        std::size_t offset;
        bool mac1_ok;
    };
    const Case cases[] = {
        {"sender index", InitiationLayout::sender, false},
        {"timestamp", InitiationLayout::encrypted_timestamp + 4, false},
        {"mac1 itself", InitiationLayout::mac1, false},
        {"mac2 (not covered by mac1)", InitiationLayout::mac2, true},
    };
    for (const auto& c : cases) {
        auto bad = msg;
        bad[c.offset] ^= 0x10;
        EXPECT_EQ(checker.check_mac1(bad), c.mac1_ok) << c.what;
    }
    CookieChecker someone_else{new_identity().public_key};
    EXPECT_FALSE(someone_else.check_mac1(msg));
    EXPECT_FALSE(checker.check_mac1(std::span(msg).first(100)));
}

TEST_F(CookieExchange, CookieReplyRoundTripThenMac2IsPresent) {
    auto msg = initiation();
    std::array<std::uint8_t, CookieReplyLayout::size> reply{};
    ASSERT_TRUE(
        checker.create_reply(msg, load_le32(msg, InitiationLayout::sender), source, now, reply)
            .has_value());
    EXPECT_EQ(classify_message(reply), MessageType::cookie_reply);
    EXPECT_EQ(load_le32(reply, CookieReplyLayout::receiver), 0x0badcafeu);

    EXPECT_FALSE(generator.has_cookie(now));
    ASSERT_TRUE(generator.consume_reply(reply, now).has_value());
    EXPECT_TRUE(generator.has_cookie(now));

    now += 1s;
    auto again = initiation();
    EXPECT_FALSE(all_zero(mac2_of(again)));
    EXPECT_TRUE(checker.check_mac1(again));
    EXPECT_TRUE(checker.check_mac2(again, source, now));

    struct Case {
        const char* what;
        std::array<std::uint8_t, 6> from;
        bool ok;
    };
    const Case cases[] = {
        {"same address and port", {192, 0, 2, 7, 0x1f, 0x90}, true},
        {"other port", {192, 0, 2, 7, 0x1f, 0x91}, false},
        {"other address", {192, 0, 2, 8, 0x1f, 0x90}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(checker.check_mac2(again, c.from, now), c.ok) << c.what;
}

TEST_F(CookieExchange, CookiesAgeOut) {
    auto msg = initiation();
    std::array<std::uint8_t, CookieReplyLayout::size> reply{};
    ASSERT_TRUE(checker.create_reply(msg, 1, source, now, reply).has_value());
    ASSERT_TRUE(generator.consume_reply(reply, now).has_value());

    // Initiator side: the cookie is used for mac2 for less than 120 s.
    struct Case {
        std::chrono::seconds age;
        bool mac2_present;
    };
    const TimePoint received = now;
    for (const Case c : {Case{0s, true}, Case{119s, true}, Case{120s, false}, Case{600s, false}}) {
        now = received + c.age;
        auto m = initiation();
        EXPECT_EQ(!all_zero(mac2_of(m)), c.mac2_present) << c.age.count();
        EXPECT_EQ(generator.has_cookie(now), c.mac2_present) << c.age.count();
    }

    // Responder side: once its secret has changed, an old cookie no longer checks.
    now = received + 10s;
    auto fresh = initiation();
    EXPECT_TRUE(checker.check_mac2(fresh, source, now));
    EXPECT_FALSE(checker.check_mac2(fresh, source, received + 121s));
}

TEST_F(CookieExchange, RepliesThatDoNotMatchAreRefused) {
    std::array<std::uint8_t, CookieReplyLayout::size> reply{};
    auto msg = initiation();
    ASSERT_TRUE(checker.create_reply(msg, 1, source, now, reply).has_value());

    CookieGenerator fresh{responder_id.public_key};
    EXPECT_EQ(fresh.consume_reply(reply, now).error(), CookieError::no_mac1_sent);

    // Answer to a message other than the last one sent (its mac1 differs).
    initiation();
    EXPECT_EQ(generator.consume_reply(reply, now).error(), CookieError::decrypt_failed);

    // Wrong key: a reply made for another responder's key.
    CookieChecker other{new_identity().public_key};
    auto last = initiation();
    ASSERT_TRUE(other.create_reply(last, 1, source, now, reply).has_value());
    EXPECT_EQ(generator.consume_reply(reply, now).error(), CookieError::decrypt_failed);

    EXPECT_EQ(generator.consume_reply(std::span(reply).first(40), now).error(),
              CookieError::malformed);
    EXPECT_FALSE(generator.has_cookie(now));

    std::array<std::uint8_t, 19> long_source{};
    EXPECT_EQ(checker.create_reply(last, 1, long_source, now, reply).error(),
              CookieError::bad_source);
    EXPECT_EQ(checker.create_reply(std::span(last).first(60), 1, source, now, reply).error(),
              CookieError::malformed);
}

TEST_F(CookieExchange, ResponseMessagesCarryMacsToo) {
    // The responder's generator for the initiator's key covers the 92-byte response.
    CookieGenerator to_initiator{initiator_id.public_key};
    CookieChecker initiator_checker{initiator_id.public_key};
    std::array<std::uint8_t, ResponseLayout::size> resp{};
    resp[0] = 2;
    resp[20] = 0x77;
    to_initiator.add_macs(resp, now);
    EXPECT_TRUE(initiator_checker.check_mac1(resp));
    EXPECT_FALSE(checker.check_mac1(resp));
}

}  // namespace
}  // namespace wg
