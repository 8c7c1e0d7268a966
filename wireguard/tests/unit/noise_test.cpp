/*
 * Exercises the Noise handshake with both parties' Handshake objects in one process, passing
 * messages as byte arrays and time as an argument. A full run goes create_initiation,
 * consume_initiation, create_response, consume_response, then derive_keypair on each side. The
 * tests drive that path and break it by tampering, replaying, reordering or misaddressing.
 * Refusals are matched to a specific error code, and several tests also confirm that a failed step
 * left the state usable.
 */
#include "noise.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "messages.hpp"
#include "protocol_test_support.hpp"

namespace wg {
namespace {

using namespace std::chrono_literals;

using test::new_identity;

using Initiation = std::array<std::uint8_t, InitiationLayout::size>;
using Response = std::array<std::uint8_t, ResponseLayout::size>;

/// Two parties, each holding the Handshake for the other.
class HandshakePair : public ::testing::Test {
  protected:
    // The identities must be declared before the handshakes, since members are initialised in
    // declaration order and the constructors below read them.
    StaticIdentity alice_id = new_identity();
    StaticIdentity bob_id = new_identity();
    Handshake alice{alice_id, bob_id.public_key};  // alice's state for peer bob
    Handshake bob{bob_id, alice_id.public_key};    // bob's state for peer alice
    // A made-up clock that moves when a test changes it, so intervals like 20 ms are exact however
    // slow the machine is.
    TimePoint now = TimePoint{} + 1000s;

    // Gives the callback by which consume_initiation turns the sender's static key into a
    // Handshake; nullptr means the key isn't known. The result points at the fixture's bob, so
    // accepting a message changes bob's state.
    PeerLookup bob_finds_alice() {
        return [this](const PublicKey& key) { return key == alice_id.public_key ? &bob : nullptr; };
    }

    Initiation initiation_from_alice(std::uint32_t index = 0x11111111) {
        Initiation msg{};
        // A non-fatal check, because the ASSERT macros can't be used in a function that returns a
        // value.
        EXPECT_TRUE(alice.create_initiation(index, msg).has_value());
        return msg;
    }
};

// Seals with one side's sending key and opens with the other's receiving key, under the same
// counter 7. The buffer is 64 bytes of plaintext plus room for the tag, and both calls work in
// place, so getting 0x5a back in the first 64 bytes shows that the keys match.
void expect_keys_pair_up(Keypair& sender, Keypair& receiver) {
    std::vector<std::uint8_t> buffer(64 + kAeadTagSize, 0x5a);
    ASSERT_TRUE(sender.send.seal(7, buffer, 64));
    ASSERT_TRUE(receiver.receive.open(7, buffer));
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], 0x5a);
}

// The second pass reuses both Handshake objects with the roles swapped, so it also shows that a
// finished handshake leaves them ready for a new one.
TEST_F(HandshakePair, CompleteHandshakeGivesMatchingKeyPairsInEitherDirection) {
    struct Direction {
        const char* name;
        bool alice_initiates;
    };
    for (const Direction d : {Direction{"alice->bob", true}, Direction{"bob->alice", false}}) {
        SCOPED_TRACE(d.name);
        Handshake& initiator = d.alice_initiates ? alice : bob;
        Handshake& responder = d.alice_initiates ? bob : alice;
        const StaticIdentity& responder_id = d.alice_initiates ? bob_id : alice_id;
        const PublicKey initiator_pub = d.alice_initiates ? alice_id.public_key : bob_id.public_key;
        now += 1s;

        Initiation init{};
        ASSERT_TRUE(initiator.create_initiation(0xA1, init).has_value());
        EXPECT_EQ(classify_message(init), MessageType::initiation);
        EXPECT_EQ(load_le32(init, InitiationLayout::sender), 0xA1u);
        EXPECT_EQ(initiator.state(), Handshake::State::initiation_created);
        EXPECT_EQ(initiator.local_index(), 0xA1u);

        // The lookup knows just the initiator's key, so success also shows that the static key
        // inside the message was recovered correctly.
        auto found = consume_initiation(
            responder_id, init,
            [&](const PublicKey& key) { return key == initiator_pub ? &responder : nullptr; }, now);
        ASSERT_TRUE(found.has_value()) << describe(found.error());
        EXPECT_EQ(*found, &responder);

        Response resp{};
        ASSERT_TRUE(responder.create_response(0xB2, resp).has_value());
        EXPECT_EQ(classify_message(resp), MessageType::response);
        EXPECT_EQ(load_le32(resp, ResponseLayout::sender), 0xB2u);
        EXPECT_EQ(load_le32(resp, ResponseLayout::receiver), 0xA1u);
        ASSERT_TRUE(initiator.consume_response(resp).has_value());

        auto ik = initiator.derive_keypair(now);
        auto rk = responder.derive_keypair(now);
        ASSERT_TRUE(ik && rk);
        EXPECT_TRUE((*ik)->is_initiator);
        EXPECT_FALSE((*rk)->is_initiator);
        EXPECT_EQ((*ik)->local_index, 0xA1u);
        EXPECT_EQ((*ik)->remote_index, 0xB2u);
        EXPECT_EQ((*rk)->local_index, 0xB2u);
        EXPECT_EQ((*rk)->remote_index, 0xA1u);
        EXPECT_EQ((*ik)->created, now);
        EXPECT_EQ((*ik)->send_counter.load(), 0u);
        expect_keys_pair_up(**ik, **rk);
        expect_keys_pair_up(**rk, **ik);

        // The ephemeral state is gone; a second derivation is refused.
        EXPECT_EQ(initiator.state(), Handshake::State::empty);
        EXPECT_EQ(responder.state(), Handshake::State::empty);
        EXPECT_EQ(initiator.derive_keypair(now).error(), HandshakeError::wrong_state);
    }
}

TEST_F(HandshakePair, TamperedInitiationIsRefused) {
    struct Case {
        const char* field;
        std::size_t offset;
        HandshakeError error;
    };
    // The tag cases are located from the field that follows: the byte before encrypted_timestamp
    // ends the static key's tag, and the byte before mac1 ends the timestamp's.
    const Case cases[] = {
        {"type", 0, HandshakeError::malformed},
        {"reserved", 2, HandshakeError::malformed},
        {"ephemeral", InitiationLayout::ephemeral + 5, HandshakeError::decrypt_failed},
        {"static", InitiationLayout::encrypted_static + 3, HandshakeError::decrypt_failed},
        {"static tag", InitiationLayout::encrypted_timestamp - 1, HandshakeError::decrypt_failed},
        {"timestamp", InitiationLayout::encrypted_timestamp, HandshakeError::decrypt_failed},
        {"timestamp tag", InitiationLayout::mac1 - 1, HandshakeError::decrypt_failed},
    };
    const Initiation genuine = initiation_from_alice();
    for (const auto& c : cases) {
        Initiation bad = genuine;
        bad[c.offset] ^= 0x40;
        auto result = consume_initiation(bob_id, bad, bob_finds_alice(), now);
        ASSERT_FALSE(result.has_value()) << c.field;
        EXPECT_EQ(result.error(), c.error) << c.field;
        EXPECT_EQ(bob.state(), Handshake::State::empty) << c.field;
    }
    // A short message is not an initiation.
    EXPECT_EQ(
        consume_initiation(bob_id, std::span(genuine).first(100), bob_finds_alice(), now).error(),
        HandshakeError::malformed);
    // Nothing above counted as accepted: the genuine message still goes through.
    EXPECT_TRUE(consume_initiation(bob_id, genuine, bob_finds_alice(), now).has_value());
}

TEST_F(HandshakePair, InitiationForSomeoneElseOrFromAStrangerIsRefused) {
    const Initiation init = initiation_from_alice();
    StaticIdentity carol_id = new_identity();
    Handshake carol_for_alice{carol_id, alice_id.public_key};
    // This lookup accepts whatever key it is given, so the refusal has to come from decrypting
    // with carol's identity and not from an unknown sender.
    auto wrong_recipient = consume_initiation(
        carol_id, init, [&](const PublicKey&) { return &carol_for_alice; }, now);
    ASSERT_FALSE(wrong_recipient.has_value());
    EXPECT_EQ(wrong_recipient.error(), HandshakeError::decrypt_failed);

    auto stranger = consume_initiation(
        bob_id, init, [](const PublicKey&) -> Handshake* { return nullptr; }, now);
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error(), HandshakeError::unknown_peer);
}

TEST_F(HandshakePair, ReplayedAndFloodingInitiationsAreRefused) {
    const Initiation first = initiation_from_alice();
    ASSERT_TRUE(consume_initiation(bob_id, first, bob_finds_alice(), now).has_value());

    // The same message again, even much later: its timestamp is not newer.
    auto replay = consume_initiation(bob_id, first, bob_finds_alice(), now + 10s);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error(), HandshakeError::replay);
    EXPECT_EQ(describe(replay.error()), "handshake replay");

    // A fresh initiation is refused while under 20 ms from the last accepted one.
    struct Case {
        std::chrono::milliseconds after;
        bool accepted;
    };
    // The limit runs from the last accepted initiation, so refusals don't move it: 5 ms and 19 ms
    // fail, 20 ms passes and moves the start to now + 20 ms, and 21 ms is then tried at now + 41
    // ms.
    TimePoint last_accepted = now;
    for (const Case c : {Case{5ms, false}, Case{19ms, false}, Case{20ms, true}, Case{21ms, true}}) {
        SCOPED_TRACE(c.after.count());
        // An hour ahead of the real clock and later in each round, so the timestamp is newer than
        // those accepted before and the time limit alone decides.
        const auto stamp =
            tai64n_from(std::chrono::system_clock::now() + c.after + std::chrono::hours(1));
        Initiation next{};
        ASSERT_TRUE(alice.create_initiation(0x22, next, stamp).has_value());
        auto result = consume_initiation(bob_id, next, bob_finds_alice(), last_accepted + c.after);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (result) {
            last_accepted += c.after;
        } else {
            EXPECT_EQ(result.error(), HandshakeError::flood);
            EXPECT_EQ(describe(result.error()), "handshake flood");
        }
    }

    // An older timestamp than the newest accepted one is a replay too.
    Initiation old{};
    // Stamped an hour ago but delivered a full second after the last acceptance, so the time limit
    // can't be the cause.
    ASSERT_TRUE(
        alice.create_initiation(0x33, old, tai64n_from(std::chrono::system_clock::now() - 1h))
            .has_value());
    EXPECT_EQ(consume_initiation(bob_id, old, bob_finds_alice(), last_accepted + 1s).error(),
              HandshakeError::replay);
}

// Alice's one pending initiation serves all the cases, so each refusal has to leave it intact for
// the next and for the genuine response at the end.
TEST_F(HandshakePair, TamperedOrMisaddressedResponseIsRefusedAndLeavesTheInitiationOpen) {
    const Initiation init = initiation_from_alice(0x1234);
    ASSERT_TRUE(consume_initiation(bob_id, init, bob_finds_alice(), now).has_value());
    Response genuine{};
    ASSERT_TRUE(bob.create_response(0x5678, genuine).has_value());

    struct Case {
        const char* field;
        std::size_t offset;
        HandshakeError error;
    };
    const Case cases[] = {
        {"type", 0, HandshakeError::malformed},
        {"receiver", ResponseLayout::receiver, HandshakeError::wrong_index},
        {"ephemeral", ResponseLayout::ephemeral + 9, HandshakeError::decrypt_failed},
        {"empty tag", ResponseLayout::encrypted_nothing + 2, HandshakeError::decrypt_failed},
    };
    for (const auto& c : cases) {
        Response bad = genuine;
        // In the receiver field, stored low byte first, this flip turns 0x1234 into 0x1235, an
        // index alice didn't use.
        bad[c.offset] ^= 0x01;
        auto result = alice.consume_response(bad);
        ASSERT_FALSE(result.has_value()) << c.field;
        EXPECT_EQ(result.error(), c.error) << c.field;
        EXPECT_EQ(alice.state(), Handshake::State::initiation_created) << c.field;
    }
    ASSERT_TRUE(alice.consume_response(genuine).has_value());
    // A response arriving twice finds no initiation waiting.
    EXPECT_EQ(alice.consume_response(genuine).error(), HandshakeError::wrong_state);
}

TEST_F(HandshakePair, StepsOutOfOrderAreRefused) {
    Response resp{};
    // Bob has accepted nothing yet, so he has neither an initiation to answer nor keys to derive.
    EXPECT_EQ(bob.create_response(1, resp).error(), HandshakeError::wrong_state);
    EXPECT_EQ(bob.derive_keypair(now).error(), HandshakeError::wrong_state);

    // A response built for an initiation alice never sent (she holds none).
    Handshake other_alice{alice_id, bob_id.public_key};
    // other_alice has alice's identity but its own state, so bob accepts its message as coming
    // from alice, while the alice object still has nothing pending.
    Initiation init{};
    ASSERT_TRUE(other_alice.create_initiation(9, init).has_value());
    ASSERT_TRUE(consume_initiation(bob_id, init, bob_finds_alice(), now).has_value());
    ASSERT_TRUE(bob.create_response(10, resp).has_value());
    EXPECT_EQ(alice.consume_response(resp).error(), HandshakeError::wrong_state);

    // After clear() the initiator no longer accepts the response.
    EXPECT_EQ(other_alice.state(), Handshake::State::initiation_created);
    // The response answers this very object, so what makes it fail below is that clear() dropped
    // the pending initiation and its index.
    other_alice.clear();
    EXPECT_EQ(other_alice.consume_response(resp).error(), HandshakeError::wrong_state);
    EXPECT_EQ(other_alice.local_index(), std::nullopt);
}

TEST_F(HandshakePair, NewerInitiationReplacesTheOneInProgress) {
    // Alice starts twice; only the second initiation's response completes.
    Initiation first{};
    Initiation second{};
    ASSERT_TRUE(alice.create_initiation(1, first).has_value());
    ASSERT_TRUE(consume_initiation(bob_id, first, bob_finds_alice(), now).has_value());
    Response to_first{};
    ASSERT_TRUE(bob.create_response(50, to_first).has_value());

    // The second initiation takes index 2 and overwrites the first. The response bob already made
    // still names receiver index 1, so it no longer matches.
    ASSERT_TRUE(alice.create_initiation(2, second).has_value());
    EXPECT_EQ(alice.consume_response(to_first).error(), HandshakeError::wrong_index);
}

TEST(Handshake, LowOrderPeerKeyCannotHandshake) {
    StaticIdentity me = new_identity();
    Handshake hs{me, PublicKey{}};  // all-zero public key
    Initiation init{};
    // The constructor took the key without complaint; it is refused here, when the first message
    // is built.
    auto result = hs.create_initiation(1, init);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HandshakeError::invalid_key);
}

// Changing the identity must drop the pending initiation, which was built with the old key; the
// next one then has to carry the replacement.
TEST(Handshake, SettingANewLocalKeyForgetsTheHandshakeInProgress) {
    StaticIdentity me = new_identity();
    StaticIdentity peer = new_identity();
    Handshake hs{me, peer.public_key};
    Initiation init{};
    ASSERT_TRUE(hs.create_initiation(1, init).has_value());
    StaticIdentity replacement = new_identity();
    hs.set_local(replacement);
    EXPECT_EQ(hs.state(), Handshake::State::empty);

    // The peer now sees initiations from the new key.
    ASSERT_TRUE(hs.create_initiation(2, init).has_value());
    // Built for the new public key. The lookup returns it for that key alone, so success shows
    // that the second initiation names the replacement identity.
    Handshake peer_side{peer, replacement.public_key};
    auto found = consume_initiation(
        peer, init,
        [&](const PublicKey& key) { return key == replacement.public_key ? &peer_side : nullptr; },
        TimePoint{} + 1s);
    EXPECT_TRUE(found.has_value());
}

}  // namespace
}  // namespace wg
