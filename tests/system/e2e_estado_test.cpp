// The program against the real gateway: once the tunnel carries a connection,
// the periodic `estado` event reports the handshake the gateway also saw.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using E2eEstado = TesteE2e;

TEST_F(E2eEstado, RelataOHandshakeFeitoComOGateway) {
    const auto antes = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_EQ(iniciarPrograma({destino()}), "");

    Cliente cliente(tunel_.portas.at(destino()));
    ASSERT_TRUE(cliente.conectado());
    ASSERT_TRUE(cliente.enviar("ola"));
    ASSERT_EQ(cliente.receber(3), "ola");

    // The first report after the handshake carries its time; reports come
    // every 5 seconds, so a few of them are plenty.
    std::int64_t relatado = 0;
    for (int i = 0; i < 6 && relatado == 0; ++i) {
        auto estado = test::next_event_of_kind(*tunel_.programa, "estado", kEspera);
        ASSERT_TRUE(estado.has_value()) << "no estado event";
        EXPECT_EQ(estado->json.size(), 2u) << estado->raw;
        relatado = estado->json.value("ultimo_handshake", std::int64_t{-1});
    }
    EXPECT_GE(relatado, antes - 1);
    EXPECT_LE(relatado, static_cast<std::int64_t>(std::time(nullptr)) + 1);
    EXPECT_GT(gateway_->latest_handshake(), 0);

    ASSERT_TRUE(tunel_.programa->write("sair\n"));
    EXPECT_EQ(tunel_.programa->wait(kEspera), 0);
}

}  // namespace
}  // namespace quro::e2e
