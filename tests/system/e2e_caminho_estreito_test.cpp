// The program behind a router whose link to the gateway carries 1,400 bytes
// and which drops ICMP "fragmentation needed", as firewalls often do: the
// tunnel's datagrams of 1,480 bytes cannot pass whole. A 20 MB upload
// through the program completes intact where the router fragments them, and
// also where fragments are dropped too (the stack then finds the segment size
// that passes); so does a download once the gateway's MTU suits the path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

constexpr std::size_t kEnvio = 20u << 20;
constexpr int kMtuEstreito = 1400;

/// The gateway, a router (the gateway's client namespace) and the program's
/// own namespace behind it; this thread in the program's namespace.
class CaminhoEstreito : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string porque;
        gateway_ = test::Gateway::start(&porque);
        ASSERT_NE(gateway_, nullptr) << porque;
        auto programa = ::testkit::NetNamespace::create("qpm");
        ASSERT_TRUE(programa) << programa.error();
        programa_ = std::move(*programa);
        auto ligacao = ::testkit::VethLink::create(*programa_, gateway_->client_ns());
        ASSERT_TRUE(ligacao) << ligacao.error();
        ligacao_ = std::move(*ligacao);
        ASSERT_NO_FATAL_FAILURE(montarRoteador(GetParam()));
        auto dentro = programa_->enter();
        ASSERT_TRUE(dentro.has_value()) << dentro.error();
        noPrograma_ = std::move(*dentro);
    }

    void TearDown() override {
        noPrograma_.reset();
        tunel_.programa.reset();
    }

    void montarRoteador(bool descartaFragmentos) {
        const auto& roteador = gateway_->client_ns();
        const std::string rede = ligacao_->first_ip().substr(0, ligacao_->first_ip().rfind('.'));
        ASSERT_TRUE(roteador.exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok());
        ASSERT_TRUE(programa_->ip({"route", "add", "default", "via", ligacao_->second_ip()}));
        ASSERT_TRUE(
            gateway_->ns().ip({"route", "add", rede + ".0/30", "via", gateway_->client_link_ip()}));
        // The narrow link, both ends.
        const std::string mtu = std::to_string(kMtuEstreito);
        ASSERT_TRUE(roteador.ip({"link", "set", gateway_->client_link_interface(), "mtu", mtu}));
        ASSERT_TRUE(gateway_->ns().ip({"link", "set", gateway_->link_interface(), "mtu", mtu}));
        // Neither the router's own reports nor any it forwards get through.
        std::string regras =
            "table inet quro_filtro {\n"
            "  chain saida { type filter hook output priority 0;\n"
            "    icmp type destination-unreachable icmp code frag-needed drop; }\n"
            "  chain encaminhar { type filter hook forward priority 0;\n"
            "    icmp type destination-unreachable icmp code frag-needed drop; }\n"
            "}\n";
        if (descartaFragmentos) {
            // Fragments exist only once the router has cut the datagram,
            // after its forward hook: they are dropped at the device.
            const std::string dispositivo = gateway_->client_link_interface();
            regras +=
                "table netdev quro_fragmentos {\n"
                "  chain saida { type filter hook egress device \"" +
                dispositivo +
                "\" priority 0;\n"
                "    ip frag-off & 0x3fff != 0 drop; }\n"
                "  chain entrada { type filter hook ingress device \"" +
                dispositivo +
                "\" priority 0;\n"
                "    ip frag-off & 0x3fff != 0 drop; }\n"
                "}\n";
        }
        const auto aplicadas = roteador.exec({"nft", "-f", "-"}, regras);
        ASSERT_TRUE(aplicadas.ok()) << aplicadas.output;
    }

    std::unique_ptr<test::Gateway> gateway_;
    std::unique_ptr<::testkit::NetNamespace> programa_;
    std::optional<::testkit::VethLink> ligacao_;
    std::unique_ptr<::testkit::NetNamespace::Entered> noPrograma_;
    Tunel tunel_;
};

TEST_P(CaminhoEstreito, EnvioDe20MbChegaIntacto) {
    auto servico = ServicoObservado::iniciar(*gateway_, [](int fd) {
        std::string recebido;
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            recebido.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return recebido;
    });
    ASSERT_NE(servico, nullptr);
    const std::string destino = gateway_->tunnel_ip() + ":" + std::to_string(servico->porta());
    ASSERT_EQ(tunel_.iniciar(*gateway_, {destino}), "");

    const auto enviado = aleatorio(kEnvio, 11);
    Cliente cliente(tunel_.portas.at(destino));
    ASSERT_TRUE(cliente.conectado());
    const auto inicio = std::chrono::steady_clock::now();
    ASSERT_TRUE(cliente.enviar(enviado)) << "the upload stalled";
    cliente.encerrarEscrita();
    const auto recebido = servico->relato(60s);
    const std::chrono::duration<double> levou = std::chrono::steady_clock::now() - inicio;
    ASSERT_TRUE(recebido.has_value()) << "the upload never ended";
    EXPECT_EQ(recebido->size(), enviado.size());
    EXPECT_TRUE(*recebido == enviado) << "the bytes that arrived differ";
    std::printf("[ figure ] 20 MB upload over a 1,400-byte path (%s): %.2f s, %.0f Mbit/s\n",
                GetParam() ? "fragments dropped" : "fragmented", levou.count(),
                kEnvio * 8 / levou.count() / 1e6);
}

// Downloads are cut by the service from the MSS the program announces: with
// the gateway's tunnel MTU at the narrow path's less 60, as the README tells,
// the service's segments reach the program whole.
TEST_P(CaminhoEstreito, DownloadDe20MbComOMtuDoGatewayAjustado) {
    ASSERT_TRUE(gateway_->ns().ip(
        {"link", "set", gateway_->interface_name(), "mtu", std::to_string(kMtuEstreito - 60)}));
    auto* fonte = gateway_->add_service(test::TcpService::Mode::source, 0, kEnvio);
    ASSERT_NE(fonte, nullptr);
    const std::string destino = gateway_->tunnel_ip() + ":" + std::to_string(fonte->port());
    ASSERT_EQ(tunel_.iniciar(*gateway_, {destino}), "");

    Cliente cliente(tunel_.portas.at(destino));
    ASSERT_TRUE(cliente.conectado());
    const auto inicio = std::chrono::steady_clock::now();
    const auto [recebido, fim] = cliente.receberAteOFim();
    const std::chrono::duration<double> levou = std::chrono::steady_clock::now() - inicio;
    EXPECT_EQ(fim, Cliente::Fim::fimDoFluxo);
    ASSERT_EQ(recebido.size(), kEnvio);
    // The source writes the bytes 0, 1, ... 255 over and over.
    bool intacto = true;
    for (std::size_t i = 0; i < recebido.size() && intacto; ++i)
        intacto = static_cast<unsigned char>(recebido[i]) == (i & 0xff);
    EXPECT_TRUE(intacto) << "the bytes that arrived differ";
    std::printf("[ figure ] 20 MB download over a 1,400-byte path (%s): %.2f s, %.0f Mbit/s\n",
                GetParam() ? "fragments dropped" : "fragmented", levou.count(),
                kEnvio * 8 / levou.count() / 1e6);
}

INSTANTIATE_TEST_SUITE_P(Roteador, CaminhoEstreito, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return std::string(param_info.param ? "DescartaFragmentos"
                                                                 : "Fragmenta");
                         });

}  // namespace
}  // namespace quro::e2e
