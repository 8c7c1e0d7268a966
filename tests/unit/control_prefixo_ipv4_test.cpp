#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/prefixo_ipv4.hpp"

namespace quro {
namespace {

struct Caso {
    std::string texto;
    std::optional<PrefixoIpv4> esperado;
};

class AnalisarPrefixoIpv4 : public testing::TestWithParam<Caso> {};

TEST_P(AnalisarPrefixoIpv4, AceitaSoAFormaCanonica) {
    EXPECT_EQ(analisarPrefixoIpv4(GetParam().texto), GetParam().esperado) << GetParam().texto;
}

INSTANTIATE_TEST_SUITE_P(
    Casos, AnalisarPrefixoIpv4,
    testing::Values(Caso{"10.0.0.2/32", PrefixoIpv4{{10, 0, 0, 2}, 32}},
                    Caso{"10.0.0.2/24", PrefixoIpv4{{10, 0, 0, 2}, 24}},
                    Caso{"0.0.0.0/0", PrefixoIpv4{{0, 0, 0, 0}, 0}},
                    Caso{"255.255.255.255/32", PrefixoIpv4{{255, 255, 255, 255}, 32}},
                    Caso{"192.168.100.1/9", PrefixoIpv4{{192, 168, 100, 1}, 9}},
                    Caso{"10.0.0.2", std::nullopt}, Caso{"10.0.0.2/", std::nullopt},
                    Caso{"10.0.0.2/33", std::nullopt}, Caso{"10.0.0.2/024", std::nullopt},
                    Caso{"10.0.0.2/00", std::nullopt}, Caso{"10.0.0.2/+8", std::nullopt},
                    Caso{"10.0.0.2/-1", std::nullopt}, Caso{"10.0.0.2/8/8", std::nullopt},
                    Caso{"010.0.0.2/24", std::nullopt}, Caso{"10.0.00.2/24", std::nullopt},
                    Caso{"10.0.0.256/24", std::nullopt}, Caso{"10.0.0/24", std::nullopt},
                    Caso{"10.0.0.2.1/24", std::nullopt}, Caso{"10..0.2/24", std::nullopt},
                    Caso{" 10.0.0.2/24", std::nullopt}, Caso{"10.0.0.2/24 ", std::nullopt},
                    Caso{"fd00::2/64", std::nullopt}, Caso{"::ffff:10.0.0.2/120", std::nullopt},
                    Caso{"10.0.0.2%eth0/24", std::nullopt}, Caso{"", std::nullopt}));

}  // namespace
}  // namespace quro
