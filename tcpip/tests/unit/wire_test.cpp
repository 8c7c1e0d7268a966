#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crafted_packets.hpp"
#include "testkit/checksum.hpp"
#include "wire/bytes.hpp"
#include "wire/checksum.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip::wire {
namespace {

using testing::Bytes;

Bytes bytes_of(std::initializer_list<unsigned> values) {
    Bytes b;
    for (unsigned v : values) b.push_back(static_cast<std::byte>(v));
    return b;
}

TEST(Checksum, MatchesTheWorkedExampleOfRfc1071) {
    const Bytes data = bytes_of({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7});
    EXPECT_EQ(internet_checksum(data), static_cast<std::uint16_t>(~0xddf2 & 0xffff));
    const Bytes odd = bytes_of({0x00, 0x01, 0xf2});
    EXPECT_EQ(internet_checksum(odd), static_cast<std::uint16_t>(~(0x0001 + 0xf200) & 0xffff));
}

TEST(Checksum, AgreesWithWordByWordSummingForEveryLengthAndSplit) {
    // The reference: big-endian 16-bit words one at a time, as RFC 1071 states it.
    const auto reference = [](std::span<const std::byte> data) {
        return testkit::internet_checksum(data);
    };
    std::vector<std::byte> block(1500);
    std::uint32_t state = 12345;
    for (auto& b : block) {
        state = state * 1103515245 + 12345;
        b = static_cast<std::byte>(state >> 16);
    }
    std::vector<std::byte> ones(1500, std::byte{0xff});
    for (const auto* bytes : {&block, &ones}) {
        for (std::size_t length = 0; length <= 67; ++length) {
            const auto data = std::span<const std::byte>(*bytes).first(length);
            EXPECT_EQ(internet_checksum(data), reference(data)) << "length " << length;
        }
        const auto whole = std::span<const std::byte>(*bytes).first(1433);
        for (std::size_t split = 0; split <= 40; ++split) {
            Checksum pieces;
            pieces.add(whole.first(split));
            pieces.add(whole.subspan(split));
            EXPECT_EQ(pieces.finish(), reference(whole)) << "split at " << split;

            // The same pieces copied as they are summed, the second summed on
            // its own and added after the first.
            std::vector<std::byte> copy(whole.size());
            Checksum first;
            Checksum second;
            first.copy_and_add(std::span(copy).first(split), whole.first(split));
            second.copy_and_add(std::span(copy).subspan(split), whole.subspan(split));
            first.add(second);
            EXPECT_EQ(first.finish(), reference(whole)) << "copied, split at " << split;
            EXPECT_TRUE(std::ranges::equal(copy, whole)) << "copied, split at " << split;
        }
    }
}

TEST(Checksum, IncrementalUpdateAgreesWithRecomputing) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes block(2 * (1 + random() % 40));
        for (auto& b : block) b = static_cast<std::byte>(random());
        const std::size_t at = 2 * (random() % (block.size() / 2));
        const std::uint16_t stored = internet_checksum(block);
        const std::uint16_t old_word = load_be16(&block[at]);
        const auto new_word = static_cast<std::uint16_t>(random());
        store_be16(&block[at], new_word);
        EXPECT_EQ(checksum_adjust(stored, old_word, new_word), internet_checksum(block))
            << "round " << round;
    }
}

struct OptionsCase {
    const char* name;
    Bytes bytes;
    bool valid;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> window_scale;
    bool timestamps;
    bool sack_permitted;
};

class TcpOptionList : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TcpOptionList, ParsesWhatItCanAndRejectsBadLengths) {
    const OptionsCase& tc = GetParam();
    const auto parsed = parse_tcp_options(tc.bytes);
    ASSERT_EQ(parsed.has_value(), tc.valid);
    if (!parsed) return;
    EXPECT_EQ(parsed->mss, tc.mss);
    EXPECT_EQ(parsed->window_scale, tc.window_scale);
    EXPECT_EQ(parsed->timestamps.has_value(), tc.timestamps);
    EXPECT_EQ(parsed->sack_permitted, tc.sack_permitted);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, TcpOptionList,
    ::testing::Values(OptionsCase{"empty", {}, true, std::nullopt, std::nullopt, false, false},
                      OptionsCase{"typical_syn", bytes_of({2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0,
                                                           0, 1, 0, 0,    0, 0, 1, 3,  3, 7}),
                                  true, 1460, 7, true, true},
                      OptionsCase{"end_of_list_stops", bytes_of({0, 2, 4, 5, 0xb4}), true,
                                  std::nullopt, std::nullopt, false, false},
                      OptionsCase{"unknown_kind_skipped", bytes_of({30, 4, 9, 9, 3, 3, 2, 0}), true,
                                  std::nullopt, 2, false, false},
                      OptionsCase{"wrong_mss_length_ignored", bytes_of({2, 3, 5, 1}), true,
                                  std::nullopt, std::nullopt, false, false},
                      OptionsCase{"zero_length", bytes_of({2, 0, 5, 0xb4}), false, std::nullopt,
                                  std::nullopt, false, false},
                      OptionsCase{"length_past_end", bytes_of({8, 10, 0, 0}), false, std::nullopt,
                                  std::nullopt, false, false},
                      OptionsCase{"kind_without_length", bytes_of({1, 1, 1, 2}), false,
                                  std::nullopt, std::nullopt, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Ipv4View, IgnoresBytesPastTheTotalLengthAndRejectsShortBuffers) {
    Bytes p = testing::ipv4(Ipv4Address{{1, 2, 3, 4}}, Ipv4Address{{5, 6, 7, 8}}, 17, Bytes(10));
    const std::size_t real = p.size();
    p.resize(real + 7, std::byte{0xee});
    const auto view = Ipv4Packet::parse(p);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->total_length(), real);
    EXPECT_EQ(view->payload().size(), 10u);
    EXPECT_EQ(view->protocol(), 17);
    EXPECT_EQ(view->source(), (Ipv4Address{{1, 2, 3, 4}}));

    store_be16(&p[2], static_cast<std::uint16_t>(p.size() + 1));  // claims more than there is
    store_be16(&p[10], 0);
    store_be16(&p[10], internet_checksum(std::span(p).first(20)));
    EXPECT_FALSE(Ipv4Packet::parse(p));
}

TEST(TcpView, RoundTripsWhatTheBuilderWrites) {
    const Ipv4Address src{{10, 0, 0, 1}};
    const Ipv4Address dst{{10, 0, 0, 2}};
    Bytes segment(80);
    TcpHeaderFields f{1234, 80, 0xfffffff0u, 42, tcp_flags::syn | tcp_flags::ack, 27520};
    SynOptions syn{1380, 7, TcpTimestamps{99, 77}};
    const std::size_t header = write_tcp_header(segment, f, &syn, nullptr);
    ASSERT_EQ(header, 40u);
    segment.resize(header + 3);
    finish_tcp_checksum(segment, src, dst);
    const auto view = TcpSegment::parse(segment, src, dst);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->source_port(), 1234);
    EXPECT_EQ(view->destination_port(), 80);
    EXPECT_EQ(view->seq(), 0xfffffff0u);
    EXPECT_EQ(view->ack(), 42u);
    EXPECT_EQ(view->window(), 27520);
    EXPECT_EQ(view->payload().size(), 3u);
    EXPECT_EQ(view->sequence_length(), 4u) << "three bytes and the SYN";
    EXPECT_EQ(view->options().mss, 1380);
    EXPECT_EQ(view->options().window_scale, 7);
    ASSERT_TRUE(view->options().timestamps);
    EXPECT_EQ(view->options().timestamps->value, 99u);
    EXPECT_EQ(view->options().timestamps->echo_reply, 77u);
    EXPECT_FALSE(TcpSegment::parse(segment, src, Ipv4Address{{10, 0, 0, 3}}))
        << "the pseudo header is part of the checksum";
}

}  // namespace
}  // namespace tcpip::wire
