#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/area_controle.hpp"

namespace quro {
namespace {

constexpr int kLevel = 17;
constexpr int kType = 3;
constexpr std::size_t kData =
    (sizeof(CabecalhoControle) + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);
constexpr std::size_t kWithValue = kData + sizeof(std::uint32_t);
constexpr std::size_t kStep = (kWithValue + kAlinhamentoControle - 1) & ~(kAlinhamentoControle - 1);

/// One control message: a header claiming `length`, then a 32-bit value,
/// padded to the next header.
struct Message {
    std::size_t length;
    int level;
    int type;
    std::uint32_t value;
};

std::vector<std::byte> area_of(const std::vector<Message>& messages) {
    std::vector<std::byte> area;
    for (const Message& m : messages) {
        const std::size_t start = area.size();
        area.resize(start + kStep);
        const CabecalhoControle header{m.length, m.level, m.type};
        std::memcpy(area.data() + start, &header, sizeof header);
        std::memcpy(area.data() + start + kData, &m.value, sizeof m.value);
    }
    return area;
}

struct Case {
    std::string name;
    std::vector<Message> messages;
    std::optional<std::size_t> cut_to;  // the area the system reports, if shorter
    bool truncated;
    std::optional<std::uint32_t> expected;

    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class AreaControle : public testing::TestWithParam<Case> {};

TEST_P(AreaControle, FindsTheValueOrStops) {
    std::vector<std::byte> area = area_of(GetParam().messages);
    if (GetParam().cut_to) area.resize(*GetParam().cut_to);
    EXPECT_EQ(valorControle(area, GetParam().truncated, kLevel, kType), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, AreaControle,
    testing::Values(
        Case{"alone", {{kWithValue, kLevel, kType, 1452}}, {}, false, 1452},
        Case{"after_another",
             {{kWithValue, kLevel, 9, 7}, {kWithValue, kLevel, kType, 1280}},
             {},
             false,
             1280},
        Case{"first_of_two",
             {{kWithValue, kLevel, kType, 5}, {kWithValue, kLevel, kType, 6}},
             {},
             false,
             5},
        Case{"other_level_only", {{kWithValue, kLevel + 1, kType, 5}}, {}, false, std::nullopt},
        Case{"empty_area", {}, {}, false, std::nullopt},
        Case{"shorter_than_a_header",
             {{kWithValue, kLevel, kType, 5}},
             sizeof(CabecalhoControle) - 1,
             false,
             std::nullopt},
        Case{"truncated", {{kWithValue, kLevel, kType, 5}}, {}, true, std::nullopt},
        Case{"zero_length_first",
             {{0, kLevel, 9, 0}, {kWithValue, kLevel, kType, 5}},
             {},
             false,
             std::nullopt},
        Case{"zero_length_alone", {{0, kLevel, kType, 5}}, {}, false, std::nullopt},
        Case{"length_inside_the_header",
             {{sizeof(CabecalhoControle) - 1, kLevel, 9, 0}},
             {},
             false,
             std::nullopt},
        Case{"length_past_the_area", {{kStep + 1, kLevel, kType, 5}}, {}, false, std::nullopt},
        Case{"huge_length", {{~std::size_t{0}, kLevel, 9, 0}}, {}, false, std::nullopt},
        Case{"header_without_data",
             {{sizeof(CabecalhoControle), kLevel, kType, 5}},
             {},
             false,
             std::nullopt},
        Case{"second_cut_short",
             {{kWithValue, kLevel, 9, 7}, {kWithValue, kLevel, kType, 5}},
             kStep + sizeof(CabecalhoControle),
             false,
             std::nullopt}),
    [](const testing::TestParamInfo<Case>& c) { return c.param.name; });

}  // namespace
}  // namespace quro
