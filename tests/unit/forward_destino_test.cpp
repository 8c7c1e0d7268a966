#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "forward/destino.hpp"

namespace quro {
namespace {

struct CasoValido {
    std::string texto;
    tcpip::Ipv4Address endereco;
    std::uint16_t porta;
};

TEST(AnalisarDestino, AceitaIpv4ComPorta) {
    const CasoValido casos[] = {
        {"10.0.0.1:80", {{10, 0, 0, 1}}, 80},
        {"0.0.0.0:0", {{0, 0, 0, 0}}, 0},
        {"255.255.255.255:65535", {{255, 255, 255, 255}}, 65535},
        {"192.168.100.9:0080", {{192, 168, 100, 9}}, 80},
        {"1.2.3.4:00000000000000000000022", {{1, 2, 3, 4}}, 22},
        {"100.64.0.10:5432", {{100, 64, 0, 10}}, 5432},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.texto);
        const auto destino = analisarDestino(caso.texto);
        ASSERT_TRUE(destino.has_value());
        EXPECT_EQ(destino->nic, 1u);
        EXPECT_EQ(destino->address, caso.endereco);
        EXPECT_EQ(destino->port, caso.porta);
    }
}

TEST(AnalisarDestino, RecusaOQueNaoEIpv4ComPorta) {
    const std::string casos[] = {
        "",
        "10.0.0.1",
        ":80",
        "10.0.0.1:",
        "10.0.0.01:80",
        "010.0.0.1:80",
        "00.0.0.1:80",
        "256.0.0.1:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "1..3.4:80",
        ".1.2.3.4:80",
        "1.2.3.4.:80",
        "1.2.3.4:65536",
        "1.2.3.4:99999999999999999999",
        "1.2.3.4:+80",
        "1.2.3.4:-1",
        "1.2.3.4:8a",
        "1.2.3.4:80 ",
        " 1.2.3.4:80",
        "1.2.3.4::80",
        "localhost:80",
        "0x1.2.3.4:80",
        "+1.2.3.4:80",
        "[::1]:80",
        "[::ffff:1.2.3.4]:80",
        "::ffff:1.2.3.4:80",
        "1.2.3.4:80\n",
        std::string("1.2.3.4\0:80", 11),
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso);
        EXPECT_FALSE(analisarDestino(caso).has_value());
    }
}

}  // namespace
}  // namespace quro
