#include <gtest/gtest.h>

#include <string>

#include "control/escapar.hpp"

namespace quro {
namespace {

struct Caso {
    std::string entrada;
    std::string citado;
};

class Citar : public testing::TestWithParam<Caso> {};

TEST_P(Citar, EscapaOQueNaoEImprimivel) {
    EXPECT_EQ(citar(GetParam().entrada), GetParam().citado);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, Citar,
    testing::Values(
        Caso{"", R"("")"}, Caso{"10.0.0.1", R"("10.0.0.1")"}, Caso{"a b&<>", R"("a b&<>")"},
        Caso{"aspas \" e \\", R"("aspas \" e \\")"}, Caso{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        Caso{std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        // Letters, marks, numbers, punctuation and symbols stay.
        Caso{"ação é ü ½ € — «»", "\"ação é ü ½ € — «»\""}, Caso{"e\xCC\x81", "\"e\xCC\x81\""},
        Caso{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Spaces other than the ASCII one, controls and formats are escaped.
        Caso{"\xC2\xA0", R"("\u00a0")"}, Caso{"\xC2\x85", R"("\u0085")"},
        Caso{"\xE2\x80\x83\xE2\x80\xA8\xE3\x80\x80", R"("\u2003\u2028\u3000")"},
        Caso{"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u200b\ufeff")"}, Caso{"\xEE\x80\x80", R"("\ue000")"},
        Caso{"\xF3\xA0\x80\x81", R"("\U000e0001")"}, Caso{"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
        // Each byte that is not valid UTF-8.
        Caso{"a\xFF"
             "b",
             R"("a\xffb")"},
        Caso{"\xC3", R"("\xc3")"}, Caso{"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        Caso{"\xF0\x9F\x98"
             "!",
             R"("\xf0\x9f\x98!")"}));

}  // namespace
}  // namespace quro
