#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aead.hpp"
#include "hash.hpp"
#include "key_text.hpp"
#include "protocol_test_support.hpp"
#include "random.hpp"
#include "secret.hpp"
#include "tai64n.hpp"
#include "x25519.hpp"

namespace wg {
namespace {

using test::hex;
using test::hex_array;
using test::text;
using test::to_hex;

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
constexpr std::string_view kKey80 =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";

std::vector<std::uint8_t> range_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

TEST(Blake2s, KnownAnswers) {
    struct Case {
        std::string_view input;
        std::string_view digest;
    };
    const Case cases[] = {
        {"abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        {"", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(blake2s({text(c.input)})), c.digest) << c.input;
    }
    // Parts hash as their concatenation.
    EXPECT_EQ(blake2s({text("a"), text(""), text("bc")}), blake2s({text("abc")}));
}

TEST(Blake2s, KeyedMacKnownAnswers) {
    const auto key32 = range_bytes(32);
    const auto key16 = range_bytes(16);
    const auto msg64 = range_bytes(64);
    struct Case {
        std::span<const std::uint8_t> key;
        std::span<const std::uint8_t> message;
        std::string_view mac;
    };
    const Case cases[] = {
        {key32, {}, "9536f9b267655743dee97b8a670f9f53"},
        {key32, msg64, "f1efa90d2547036841ecd3627fafbc36"},
        {key16, text("abc"), "75296c2d2c0f51210b383f386bc8b1ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(blake2s_mac(c.key, {c.message})), c.mac);
    EXPECT_EQ(blake2s_mac(key32, {Bytes(msg64).first(10), Bytes(msg64).subspan(10)}),
              blake2s_mac(key32, {msg64}));
}

TEST(HmacBlake2s, KnownAnswersAndKdfChain) {
    EXPECT_EQ(
        to_hex(hmac_blake2s(text("key"), {text("The quick brown fox jumps over the lazy dog")})),
        "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
    const std::uint8_t one[] = {1};
    EXPECT_EQ(to_hex(hmac_blake2s(range_bytes(32), {one})),
              "0eb5b63e94eb0ee56be66329386c25cca6d38e699ce487595a1bfa66e6968f35");

    // KDF_n: t0 = HMAC(key, input), t1 = HMAC(t0, 1), t_i = HMAC(t0, t_(i-1) || i).
    const std::vector<std::uint8_t> key(32, 0x11);
    const auto input = text("input material");
    const std::string t1 = "4b0ab8e3d3520b2fc848aa8f9345b912acdf1be8aed0cdd682bdefa231097cdc";
    const std::string t2 = "f8c4927bf954936b1c9ddf4ace9ee82795b8e90fce60a65380e6ec00d50d412b";
    const std::string t3 = "9ecfbc3ef1cfd3b5d881d531407a297187fd5c1db641c18f3f8728fd57de3fce";
    SymmetricKey a, b, c;
    kdf1(key, input, a);
    EXPECT_EQ(to_hex(a.view()), t1);
    kdf2(key, input, a, b);
    EXPECT_EQ(to_hex(a.view()), t1);
    EXPECT_EQ(to_hex(b.view()), t2);
    kdf3(key, input, a, b, c);
    EXPECT_EQ(to_hex(a.view()), t1);
    EXPECT_EQ(to_hex(b.view()), t2);
    EXPECT_EQ(to_hex(c.view()), t3);

    // The first output may overwrite the key it was derived from.
    SymmetricKey chain(std::span<const std::uint8_t, 32>(key.data(), 32));
    kdf2(chain.view(), input, chain, b);
    EXPECT_EQ(to_hex(chain.view()), t1);
    EXPECT_EQ(to_hex(b.view()), t2);
}

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
    const auto key = hex_array<32>(kKey80);
    const auto nonce = hex_array<12>("070000004041424344454647");
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
        "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    std::vector<std::uint8_t> sealed(kSunscreen.size() + kAeadTagSize);
    ASSERT_TRUE(chacha20poly1305_seal(key, nonce, text(kSunscreen), aad, sealed));
    EXPECT_EQ(to_hex(sealed), expected);

    std::vector<std::uint8_t> plain(kSunscreen.size());
    ASSERT_TRUE(chacha20poly1305_open(key, nonce, sealed, aad, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);

    // Any flipped bit of ciphertext, tag or associated data fails.
    for (std::size_t at : {std::size_t{0}, kSunscreen.size() - 1, sealed.size() - 1}) {
        auto bad = sealed;
        bad[at] ^= 0x01;
        EXPECT_FALSE(chacha20poly1305_open(key, nonce, bad, aad, plain)) << at;
    }
    auto bad_aad = aad;
    bad_aad[0] ^= 0x80;
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, sealed, bad_aad, plain));
}

TEST(ChaCha20Poly1305, CounterNonceIsZeroPrefixThenLittleEndianCounter) {
    const auto key = hex_array<32>(kKey80);
    const auto plain = text("counter nonce check");
    std::vector<std::uint8_t> by_counter(plain.size() + kAeadTagSize);
    std::vector<std::uint8_t> by_nonce(plain.size() + kAeadTagSize);
    ASSERT_TRUE(aead_seal(key, 0x0102030405060708ull, plain, text("ad"), by_counter));
    ASSERT_TRUE(chacha20poly1305_seal(key, hex_array<12>("000000000807060504030201"), plain,
                                      text("ad"), by_nonce));
    EXPECT_EQ(by_counter, by_nonce);
}

TEST(AeadKey, DataPathKeyMatchesOneShotAndWorksInPlace) {
    const auto raw = hex_array<32>(kKey80);
    const SymmetricKey key{std::span<const std::uint8_t, 32>(raw)};
    AeadKey sender(key);
    AeadKey receiver(key);
    ASSERT_TRUE(sender.valid());

    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1420}}) {
        for (std::uint64_t counter : {0ull, 1ull, 0xfffffffffull}) {
            std::vector<std::uint8_t> plain(size);
            for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
            std::vector<std::uint8_t> expected(size + kAeadTagSize);
            ASSERT_TRUE(aead_seal(raw, counter, plain, {}, expected));

            std::vector<std::uint8_t> buffer = plain;
            buffer.resize(size + kAeadTagSize);
            ASSERT_TRUE(sender.seal(counter, buffer, size));
            EXPECT_EQ(buffer, expected) << size << " " << counter;

            ASSERT_TRUE(receiver.open(counter, buffer));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));

            // Wrong counter or a changed byte fails.
            std::vector<std::uint8_t> again = expected;
            EXPECT_FALSE(receiver.open(counter + 1, again));
            again = expected;
            again.back() ^= 1;
            EXPECT_FALSE(receiver.open(counter, again));
        }
    }
    std::vector<std::uint8_t> too_small(kAeadTagSize - 1);
    EXPECT_FALSE(receiver.open(0, too_small));
    EXPECT_FALSE(sender.seal(0, too_small, 0));
}

TEST(XChaCha20Poly1305, DraftVectorAndTamper) {
    const auto key = hex_array<32>(kKey80);
    const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
        "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
        "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    std::vector<std::uint8_t> sealed(kSunscreen.size() + kAeadTagSize);
    ASSERT_TRUE(xaead_seal(key, nonce, text(kSunscreen), aad, sealed));
    EXPECT_EQ(to_hex(sealed), expected);
    std::vector<std::uint8_t> plain(kSunscreen.size());
    ASSERT_TRUE(xaead_open(key, nonce, sealed, aad, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
    sealed[3] ^= 4;
    EXPECT_FALSE(xaead_open(key, nonce, sealed, aad, plain));
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        std::string_view scalar, u, out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        PrivateKey scalar{hex_array<32>(c.scalar)};
        auto shared = dh(scalar, hex_array<32>(c.u));
        ASSERT_TRUE(shared.has_value()) << c.scalar;
        EXPECT_EQ(to_hex(shared->view()), c.out);
    }
}

TEST(X25519, Rfc7748DiffieHellmanExample) {
    const PrivateKey alice{
        hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")};
    const PrivateKey bob{
        hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")};
    const std::string alice_pub =
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

    auto a_pub = public_key_of(alice);
    auto b_pub = public_key_of(bob);
    ASSERT_TRUE(a_pub && b_pub);
    EXPECT_EQ(to_hex(*a_pub), alice_pub);
    EXPECT_EQ(to_hex(*b_pub), bob_pub);
    auto ab = dh(alice, *b_pub);
    auto ba = dh(bob, *a_pub);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(to_hex(ab->view()), shared);
    EXPECT_EQ(to_hex(ba->view()), shared);
}

TEST(X25519, LowOrderPointsAreRefused) {
    const PrivateKey key{
        hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")};
    const std::string_view low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (auto point : low_order) {
        auto result = dh(key, hex_array<32>(point));
        ASSERT_FALSE(result.has_value()) << point;
        EXPECT_EQ(result.error(), DhError::zero_result);
    }
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
    auto a = generate_private_key();
    auto b = generate_private_key();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->equals(*b));
    for (const PrivateKey* k : {&*a, &*b}) {
        EXPECT_EQ(k->view()[0] & 7, 0);
        EXPECT_EQ(k->view()[31] & 0x80, 0);
        EXPECT_EQ(k->view()[31] & 0x40, 0x40);
    }
    auto ab = dh(*a, *public_key_of(*b));
    auto ba = dh(*b, *public_key_of(*a));
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(ab->equals(*ba));
}

TEST(Secret, MovesZeroTheSourceAndCompareInConstantTime) {
    SymmetricKey a{hex_array<32>(kKey80)};
    EXPECT_FALSE(a.is_zero());
    SymmetricKey copy = a.clone();
    EXPECT_TRUE(copy.equals(a));
    SymmetricKey moved = std::move(a);
    EXPECT_TRUE(a.is_zero());  // NOLINT(bugprone-use-after-move): moved-from is defined as zero
    EXPECT_TRUE(moved.equals(copy));
    moved.clear();
    EXPECT_TRUE(moved.is_zero());
    static_assert(!std::is_copy_constructible_v<SymmetricKey>);
    static_assert(!std::is_copy_assignable_v<SymmetricKey>);

    const std::uint8_t x[] = {1, 2, 3};
    const std::uint8_t y[] = {1, 2, 4};
    EXPECT_TRUE(constant_time_equal(x, x));
    EXPECT_FALSE(constant_time_equal(x, y));
    EXPECT_FALSE(constant_time_equal(x, std::span<const std::uint8_t>(y, 2)));
}

TEST(Tai64n, LabelLayoutAndOrder) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds{1'700'000'000} + nanoseconds{123'456'789}};
    // 2^62 + 1700000000 = 0x400000006553f100; 123456789 = 0x075bcd15.
    EXPECT_EQ(to_hex(tai64n_from(t)), "400000006553f100075bcd15");
    EXPECT_TRUE(tai64n_after(tai64n_from(t + nanoseconds{1}), tai64n_from(t)));
    EXPECT_TRUE(
        tai64n_after(tai64n_from(t + seconds{1}), tai64n_from(t + nanoseconds{999'999'999})));
    EXPECT_FALSE(tai64n_after(tai64n_from(t), tai64n_from(t)));
    EXPECT_FALSE(tai64n_after(tai64n_from(t), tai64n_from(t + nanoseconds{1})));
}

TEST(KeyText, HexRoundTripAndRejects) {
    const auto key = hex_array<32>(kKey80);
    EXPECT_EQ(key_to_hex(key), kKey80);
    std::array<std::uint8_t, 32> back{};
    ASSERT_TRUE(key_from_hex(kKey80, back));
    EXPECT_EQ(back, key);
    ASSERT_TRUE(
        key_from_hex("808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F", back));
    EXPECT_EQ(back, key);
    for (std::string_view bad :
         {std::string_view{""}, kKey80.substr(1), kKey80.substr(0, 62),
          std::string_view{"g08182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"},
          std::string_view{"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f00"}}) {
        EXPECT_FALSE(key_from_hex(bad, back)) << bad;
    }
}

TEST(Random, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace wg
