#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tunnel/recepcao_agrupada.hpp"

namespace {

using quro::EnderecoUdp;
using quro::RecepcaoAgrupada;

/// One coalesced receive of `bytes` bytes cut every `segment`, taken by calls
/// that each give `buffers` buffers of `buffer_size` bytes.
struct Case {
    std::string name;
    std::size_t bytes;
    std::size_t segment;
    std::size_t buffers;
    std::size_t buffer_size;
    /// Sizes handed out, one list per call, until the receive is used up.
    std::vector<std::vector<std::size_t>> calls;

    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class RecepcaoAgrupadaTest : public testing::TestWithParam<Case> {};

TEST_P(RecepcaoAgrupadaTest, HandsOutEveryDatagramInOrderAcrossCalls) {
    const Case& c = GetParam();
    const EnderecoUdp sender = EnderecoUdp::ipv4({10, 0, 0, 9}, 51820);
    RecepcaoAgrupada stash(4096);
    ASSERT_TRUE(stash.vazia());
    // Each byte tells which datagram it belongs to and where in it it sits.
    const std::size_t step = c.segment == 0 ? c.bytes : c.segment;
    for (std::size_t i = 0; i < c.bytes; ++i)
        stash.area()[i] = static_cast<std::byte>((i / step) * 16 + i % step);
    stash.preencher(c.bytes, c.segment, sender);

    std::vector<std::vector<std::byte>> storage(c.buffers, std::vector<std::byte>(c.buffer_size));
    std::vector<std::span<std::byte>> views(storage.begin(), storage.end());
    std::size_t datagram = 0;
    for (const auto& expected : c.calls) {
        ASSERT_FALSE(stash.vazia());
        std::vector<std::size_t> sizes(c.buffers, 999);
        std::vector<EnderecoUdp> from(c.buffers);
        const std::size_t got = stash.retirar(views, sizes, from);
        ASSERT_EQ(got, expected.size());
        for (std::size_t i = 0; i < got; ++i, ++datagram) {
            EXPECT_EQ(sizes[i], expected[i]) << "datagram " << datagram;
            EXPECT_EQ(from[i].texto(), sender.texto());
            for (std::size_t b = 0; b < sizes[i]; ++b)
                ASSERT_EQ(storage[i][b], static_cast<std::byte>(datagram * 16 + b))
                    << "datagram " << datagram << " byte " << b;
        }
    }
    EXPECT_TRUE(stash.vazia());
    std::vector<std::size_t> sizes(c.buffers);
    std::vector<EnderecoUdp> from(c.buffers);
    EXPECT_EQ(stash.retirar(views, sizes, from), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecepcaoAgrupadaTest,
    testing::Values(Case{"ExactMultiple", 300, 100, 4, 128, {{100, 100, 100}}},
                    Case{"ShortLast", 250, 100, 4, 128, {{100, 100, 50}}},
                    Case{"NoSegmentSizeIsOneDatagram", 90, 0, 4, 128, {{90}}},
                    Case{"MoreDatagramsThanBuffersWaitForTheNextCall",
                         500,
                         100,
                         2,
                         128,
                         {{100, 100}, {100, 100}, {100}}},
                    Case{"DatagramLargerThanTheBufferIsCut", 250, 100, 4, 64, {{64, 64, 50}}}),
    [](const testing::TestParamInfo<Case>& test) { return test.param.name; });

TEST(RecepcaoAgrupada, ANewReceiveReplacesWhatWasLeft) {
    RecepcaoAgrupada stash(1024);
    stash.preencher(300, 100, EnderecoUdp::ipv4({10, 0, 0, 1}, 1));
    std::vector<std::byte> one(128);
    std::vector<std::span<std::byte>> views{one};
    std::vector<std::size_t> sizes(1);
    std::vector<EnderecoUdp> from(1);
    ASSERT_EQ(stash.retirar(views, sizes, from), 1u);

    stash.preencher(2000, 0, EnderecoUdp::ipv4({10, 0, 0, 2}, 2));  // more than the buffer holds
    ASSERT_EQ(stash.retirar(views, sizes, from), 1u);
    EXPECT_EQ(sizes[0], 128u);  // the 1024 bytes kept, cut to the caller's buffer
    EXPECT_EQ(from[0].texto(), "10.0.0.2:2");
    EXPECT_TRUE(stash.vazia());
}

}  // namespace
