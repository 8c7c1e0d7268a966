#include "tunnel/udp_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/udp_bind.hpp"

namespace {

struct CasoEndpoint {
    std::string texto;
    std::string textoEsperado;
    std::string ipEsperado;
    std::vector<std::uint8_t> bytesEsperados;
};

class AnalisarEndpoint : public ::testing::TestWithParam<CasoEndpoint> {};

TEST_P(AnalisarEndpoint, GuardaOEnderecoComoEscrito) {
    const auto& c = GetParam();
    quro::UdpBind bind;
    auto endpoint = bind.parse_endpoint(c.texto);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
    EXPECT_EQ((*endpoint)->dst_to_string(), c.textoEsperado);
    EXPECT_EQ((*endpoint)->dst_ip(), c.ipEsperado);
    EXPECT_EQ((*endpoint)->dst_to_bytes(), c.bytesEsperados);
    EXPECT_NE(dynamic_cast<quro::UdpEndpoint*>(endpoint->get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Textos, AnalisarEndpoint,
    ::testing::Values(
        CasoEndpoint{"192.0.2.7:51820", "192.0.2.7:51820", "192.0.2.7", {192, 0, 2, 7, 0x6c, 0xca}},
        CasoEndpoint{"10.1.2.3:000080", "10.1.2.3:80", "10.1.2.3", {10, 1, 2, 3, 80, 0}},
        CasoEndpoint{"1.2.3.4:0", "1.2.3.4:0", "1.2.3.4", {1, 2, 3, 4, 0, 0}},
        CasoEndpoint{"255.255.255.255:65535",
                     "255.255.255.255:65535",
                     "255.255.255.255",
                     {255, 255, 255, 255, 0xff, 0xff}},
        CasoEndpoint{"[::1]:258",
                     "[::1]:258",
                     "::1",
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1}},
        CasoEndpoint{
            "[fe80::1%eth9]:7",
            "[fe80::1%eth9]:7",
            "fe80::1%eth9",
            {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 't', 'h', '9', 7, 0}},
        CasoEndpoint{"[::ffff:10.0.0.1]:5",
                     "[::ffff:10.0.0.1]:5",
                     "::ffff:10.0.0.1",
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 5, 0}},
        CasoEndpoint{"", ":0", "", {0, 0}}, CasoEndpoint{":51820", ":51820", "", {0x6c, 0xca}},
        CasoEndpoint{":domain", ":53", "", {53, 0}},
        CasoEndpoint{"localhost:51820", "127.0.0.1:51820", "127.0.0.1", {127, 0, 0, 1, 0x6c, 0xca}},
        CasoEndpoint{"localhost:domain", "127.0.0.1:53", "127.0.0.1", {127, 0, 0, 1, 53, 0}}));

struct CasoEndpointRuim {
    std::string texto;
    std::string trechoErro;
};

class AnalisarEndpointRuim : public ::testing::TestWithParam<CasoEndpointRuim> {};

TEST_P(AnalisarEndpointRuim, FalhaComOMotivo) {
    const auto& c = GetParam();
    quro::UdpBind bind;
    auto endpoint = bind.parse_endpoint(c.texto);
    ASSERT_FALSE(endpoint.has_value()) << (*endpoint)->dst_to_string();
    EXPECT_NE(endpoint.error().text.find(c.trechoErro), std::string::npos) << endpoint.error().text;
}

INSTANTIATE_TEST_SUITE_P(Textos, AnalisarEndpointRuim,
                         ::testing::Values(CasoEndpointRuim{"127.0.0.1", "missing port"},
                                           CasoEndpointRuim{"127.0.0.1:65536", "invalid port"},
                                           CasoEndpointRuim{"::1:80", "too many colons"},
                                           CasoEndpointRuim{"[::1:80", "missing ']'"},
                                           CasoEndpointRuim{"localhost:no-such-service-here",
                                                            "lookup"}));

}  // namespace
