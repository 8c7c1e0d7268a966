/*
 * Exercises the text exchanged with the WireGuard engine and the small parsers around it. In one
 * direction, keys, endpoint, keepalive and allowed prefixes are composed into key=value lines, and
 * input that could break a line or is not a strict prefix must yield an error instead of text. In
 * the other direction, the handshake time is read back out of such lines. The remaining tests
 * cover prefix checking by itself and the choice of log level.
 */
#include <gtest/gtest.h>

#include "tunnel/configuracao_motor.hpp"
#include "tunnel/nivel_log.hpp"
#include "tunnel/prefixo_ip.hpp"
#include "tunnel/ultimo_handshake.hpp"

namespace quro {
namespace {

// The two keys use different letters so that swapping them would change the composed text.
const std::string privada(64, 'a');
const std::string publica(64, 'b');

TEST(ConfiguracaoMotor, CompoeLinhasEmOrdem) {
    std::vector<std::string> allowed{"10.0.0.0/24", "fd00::/64", "0.0.0.0/0"};
    // The list is passed by pointer, so it has to outlive the call. The keepalive of 0 appears as
    // 25 in the expected text.
    auto texto = comporConfiguracaoMotor({privada, publica, "gw.example:51820", 0, &allowed});
    ASSERT_TRUE(texto.has_value());
    EXPECT_EQ(*texto, "private_key=" + privada + "\npublic_key=" + publica +
                          "\nendpoint=gw.example:51820\npersistent_keepalive_interval=25\n"
                          "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\nallowed_ip=0.0.0.0/0\n");
}

TEST(ConfiguracaoMotor, KeepaliveAbaixoDeUmSignificaVinteECinco) {
    struct Caso {
        std::int64_t configurado, enviado;
    };
    // Values below 1 become 25 and 1 is the smallest one kept. 70000 does not fit in 16 bits, yet
    // it is expected back unchanged, so no upper limit applies here.
    for (auto [configurado, enviado] :
         {Caso{0, 25}, Caso{-7, 25}, Caso{1, 1}, Caso{70000, 70000}}) {
        EXPECT_EQ(intervaloKeepalive(configurado), enviado) << configurado;
    }
}

TEST(ConfiguracaoMotor, EndpointComCaractereDeControleFalha) {
    std::vector<std::string> allowed{"10.0.0.0/24"};
    // The explicit length of 5 keeps the bytes after the NUL; built from the bare literal, the
    // string would be just "a".
    for (const std::string& endpoint :
         std::vector<std::string>{"a\nb:1", "a\rb:1", std::string("a\0b:1", 5), "a\x7f:1"}) {
        auto texto = comporConfiguracaoMotor({privada, publica, endpoint, 0, &allowed});
        ASSERT_FALSE(texto.has_value());
        EXPECT_EQ(texto.error().contexto, "configurar WireGuard");
    }
}

TEST(ConfiguracaoMotor, EntradaDeAllowedIpsPrecisaSerPrefixo) {
    for (std::string entrada :
         {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/024", "10.0.0.01/24", "fe80::1%eth0/64", "::/129",
          "10.0.0.0/+8", "x/8", "/8", "10.0.0.0/"}) {
        // A valid entry comes first, so the failure has to come from checking the later entry too,
        // and the message must quote that one.
        std::vector<std::string> allowed{"10.0.0.0/24", entrada};
        auto texto = comporConfiguracaoMotor({privada, publica, "1.2.3.4:5", 0, &allowed});
        ASSERT_FALSE(texto.has_value()) << entrada;
        EXPECT_EQ(texto.error().contexto, "allowed_ips");
        EXPECT_NE(texto.error().erro.find(entrada), std::string::npos) << texto.error().erro;
    }
}

// An entry must not reach the engine with more than its own line: a NUL
// used to end the prefix check early, letting the rest of the entry (a
// preshared key, a wider route) through as lines of their own.
TEST(ConfiguracaoMotor, EntradaDeAllowedIpsNaoContrabandeiaLinhas) {
    using namespace std::string_literals;
    for (const std::string& entrada :
         {"::1\0/"
          "1\npreshared_key=0101010101010101010101010101010101010101010101010101010101010101\n"
          "allowed_ip=0.0.0.0/0"s,
          "10.0.0.1\0/8\nallowed_ip=0.0.0.0/0"s, "::1\0/1"s, "10.0.0.0/8\0"s, "10.0.0.0\0/8"s,
          "fd00::\n/8"s, "10.0.0.0/8\r"s, "::\r/0"s}) {
        std::vector<std::string> allowed{"10.0.0.0/24", entrada};
        auto texto = comporConfiguracaoMotor({privada, publica, "1.2.3.4:5", 0, &allowed});
        // The streamed operands are evaluated only when the assertion fails, which is exactly when
        // texto holds a value, so dereferencing it here is valid. PrintToString makes the control
        // bytes of the entry visible.
        ASSERT_FALSE(texto.has_value()) << testing::PrintToString(entrada) << "\n" << *texto;
        EXPECT_EQ(texto.error().contexto, "allowed_ips");
    }
}

// Whatever the caller checked, no composed line may carry a line end or NUL.
TEST(ConfiguracaoMotor, ValorComFimDeLinhaERecusado) {
    using namespace std::string_literals;
    std::vector<std::string> allowed{"10.0.0.0/24"};
    // Each bad key is tried in both key positions, since either one ends up on a line of its own.
    for (const std::string& chave : {"aa\nendpoint=x"s, "aa\rbb"s, "aa\0bb"s}) {
        EXPECT_FALSE(comporConfiguracaoMotor({chave, publica, "1.2.3.4:5", 0, &allowed}));
        EXPECT_FALSE(comporConfiguracaoMotor({privada, chave, "1.2.3.4:5", 0, &allowed}));
    }
}

TEST(PrefixoIp, AceitaFormasCanonicas) {
    // Covers the shortest and longest lengths of both families. The last entry has address bits
    // set beyond its 96-bit prefix and is still accepted.
    for (auto texto :
         {"0.0.0.0/0", "255.255.255.255/32", "::/0", "fd00:1::2/128", "::ffff:10.0.0.1/96"}) {
        EXPECT_TRUE(verificarPrefixo(texto).has_value()) << texto;
    }
}

TEST(UltimoHandshake, LeAPrimeiraLinhaQueCorresponde) {
    struct Caso {
        const char* texto;
        std::int64_t esperado;
    };
    // The first matching line wins, so 1700000000 is returned and not 5. Text that is not wholly a
    // number gives 0, the same result as a missing line, while numbers out of range stop at the
    // int64 limits. The key must start the line, and the final line needs no line end.
    for (auto caso : {
             Caso{"", 0},
             Caso{"private_key=00\nlast_handshake_time_sec=1700000000\nlast_handshake_time_sec=5\n",
                  1700000000},
             Caso{"last_handshake_time_sec=0\n", 0},
             Caso{"last_handshake_time_sec=+12\n", 12},
             Caso{"last_handshake_time_sec=-12\n", -12},
             Caso{"last_handshake_time_sec=12x\n", 0},
             Caso{"last_handshake_time_sec=\n", 0},
             Caso{"last_handshake_time_sec=99999999999999999999\n", INT64_MAX},
             Caso{"last_handshake_time_sec=-99999999999999999999\n", INT64_MIN},
             Caso{"last_handshake_time_sec=-9223372036854775808", INT64_MIN},
             Caso{" last_handshake_time_sec=4\n", 0},
             Caso{"last_handshake_time_nsec=4\n", 0},
         }) {
        EXPECT_EQ(ultimoHandshake(caso.texto), caso.esperado) << caso.texto;
    }
}

TEST(NivelLog, SoExatamenteUmLigaADepuracao) {
    EXPECT_EQ(nivelLog("1"), wg::LogLevel::verbose);
    // The comparison is exact: a leading zero or a trailing space is enough to stay at the error
    // level, as is an absent value.
    for (auto valor : {"", "01", "true", "1 ", "2"})
        EXPECT_EQ(nivelLog(valor), wg::LogLevel::error) << valor;
    EXPECT_EQ(nivelLog(std::nullopt), wg::LogLevel::error);
}

}  // namespace
}  // namespace quro
