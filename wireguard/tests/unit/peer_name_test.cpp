#include "peer_name.hpp"

#include <gtest/gtest.h>

namespace wg {
namespace {

TEST(PeerName, ShowsTheEndsOfTheBase64Key) {
    struct Case {
        std::array<std::uint8_t, 32> key;
        std::string name;
    };
    std::array<std::uint8_t, 32> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 32> ones{};
    ones.fill(0xff);
    const Case cases[] = {
        {counting, "peer(AAEC\u2026dHh8)"},
        {ones, "peer(////\u2026///8)"},
        {{}, "peer(AAAA\u2026AAAA)"},
    };
    for (const Case& c : cases) EXPECT_EQ(peer_name(c.key), c.name);
    EXPECT_EQ(key_base64(counting), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
}

}  // namespace
}  // namespace wg
