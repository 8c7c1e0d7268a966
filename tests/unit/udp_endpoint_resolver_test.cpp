// A resolver failure, from a name looked up inside a network namespace of our
// own with no route out, so the resolver fails without sending anything
// anywhere. Linux only: namespaces are what keep the lookup on this machine.
#include <gtest/gtest.h>

#include <string>

#include "testkit/net_namespace.hpp"
#include "tunnel/udp_bind.hpp"
#include "tunnel/udp_endpoint.hpp"

namespace {

TEST(AnalisarEndpointResolvedor, HostSemEnderecoIpv4DaOErroDoResolvedor) {
    auto ns = testkit::NetNamespace::create("qudp");
    if (!ns) GTEST_SKIP() << "network namespaces need root";
    const auto resultado = (*ns)->run_inside([] {
        quro::UdpBind bind;
        return bind.parse_endpoint("nao-existe.invalid:51820");
    });
    ASSERT_FALSE(resultado.has_value());
    EXPECT_EQ(resultado.error().text.rfind("lookup nao-existe.invalid: ", 0), 0u)
        << resultado.error().text;
    EXPECT_GT(resultado.error().text.size(), std::string("lookup nao-existe.invalid: ").size());
}

}  // namespace
