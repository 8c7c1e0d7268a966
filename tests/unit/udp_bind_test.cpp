#include "tunnel/udp_bind.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "os_sockets.hpp"
#include "testkit/watchdog.hpp"
#include "tunnel/udp_endpoint.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTamanhoBuffer = 2016;
const wg::BeforeWaiting kSemAvisoDeEspera;

/// What one receive function delivered.
struct Datagrama {
    std::vector<std::byte> bytes;
    std::string origem;
};

/// Receive buffers in the engine's shape.
struct BuffersRecepcao {
    explicit BuffersRecepcao(std::size_t quantidade)
        : memoria(quantidade, std::vector<std::byte>(kTamanhoBuffer)),
          tamanhos(quantidade),
          endpoints(quantidade) {
        for (auto& s : memoria) vistas.emplace_back(s);
    }
    std::vector<std::vector<std::byte>> memoria;
    std::vector<std::span<std::byte>> vistas;
    std::vector<std::size_t> tamanhos;
    std::vector<std::shared_ptr<wg::Endpoint>> endpoints;
};

/// Receives until `quantidade` datagrams arrived; a watchdog closes the transport
/// after a generous time so a lost datagram ends the test instead of hanging it.
std::vector<Datagrama> receberAte(quro::UdpBind& bind, wg::ReceiveFunc& receber,
                                  std::size_t quantidade) {
    std::vector<Datagrama> recebidos;
    const testkit::Watchdog vigia(60s);
    const std::stop_callback fecharSeAtrasar(vigia.token(), [&bind] { (void)bind.close(); });
    BuffersRecepcao buffers(64);
    while (recebidos.size() < quantidade) {
        auto n = receber(buffers.vistas, buffers.tamanhos, buffers.endpoints, kSemAvisoDeEspera);
        if (!n) {
            ADD_FAILURE() << "receive failed: " << n.error().text;
            break;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            const auto* dados = buffers.memoria[i].data();
            recebidos.push_back({std::vector<std::byte>(dados, dados + buffers.tamanhos[i]),
                                 buffers.endpoints[i]->dst_to_string()});
        }
    }
    return recebidos;
}

std::vector<std::byte> padrao(std::size_t tamanho, std::size_t semente) {
    std::vector<std::byte> saida(tamanho);
    for (std::size_t i = 0; i < tamanho; ++i)
        saida[i] = static_cast<std::byte>((semente * 131 + i) & 0xff);
    return saida;
}

std::expected<void, wg::Error> enviarUm(quro::UdpBind& bind, const wg::Endpoint& destino,
                                        std::span<const std::byte> bytes) {
    const std::array<std::span<const std::byte>, 1> um{bytes};
    return bind.send(um, destino);
}

std::string loopback(std::uint16_t porta) {
    return "127.0.0.1:" + std::to_string(porta);
}

// The batch size the transport reports is the one it receives by: with more
// datagrams waiting than that, one call takes exactly a batch. A mark is
// accepted and leaves the socket working.
TEST(UdpBind, AbrirDaUmReceptorAPortaEscolhidaELotesDoTamanhoInformado) {
    quro::UdpBind bind;
    auto aberto = bind.open(0);
    ASSERT_TRUE(aberto.has_value()) << aberto.error().text;
    EXPECT_NE(aberto->port, 0);
    ASSERT_EQ(aberto->receivers.size(), 1u);
    EXPECT_TRUE(bind.set_mark(0x1234).has_value());

    const std::size_t lote = bind.batch_size();
    ASSERT_GT(lote, 1u);
    auto proprio = bind.parse_endpoint(loopback(aberto->port));
    ASSERT_TRUE(proprio.has_value());
    // Every datagram a different size, so none are coalesced on the way.
    for (std::size_t i = 0; i <= lote; ++i)
        ASSERT_TRUE(enviarUm(bind, **proprio, padrao(100 + i, i)).has_value()) << i;
    BuffersRecepcao buffers(lote + 1);
    auto primeiro = aberto->receivers[0](buffers.vistas, buffers.tamanhos, buffers.endpoints,
                                         kSemAvisoDeEspera);
    ASSERT_TRUE(primeiro.has_value()) << primeiro.error().text;
    EXPECT_EQ(*primeiro, lote);
    for (std::size_t i = 0; i < *primeiro; ++i) EXPECT_EQ(buffers.tamanhos[i], 100 + i) << i;
    auto resto = receberAte(bind, aberto->receivers[0], lote + 1 - *primeiro);
    ASSERT_EQ(resto.size(), lote + 1 - *primeiro);
    EXPECT_EQ(resto.back().bytes, padrao(100 + lote, lote));
}

TEST(UdpBind, AbrirDuasVezesFalhaEMantemOPrimeiroSocket) {
    quro::UdpBind bind;
    auto primeiro = bind.open(0);
    ASSERT_TRUE(primeiro.has_value());
    auto segundo = bind.open(0);
    ASSERT_FALSE(segundo.has_value());
    EXPECT_EQ(segundo.error().text, "bind is already open");

    auto proprio = bind.parse_endpoint(loopback(primeiro->port));
    ASSERT_TRUE(proprio.has_value());
    const auto carga = padrao(100, 1);
    ASSERT_TRUE(enviarUm(bind, **proprio, carga).has_value());
    auto recebidos = receberAte(bind, primeiro->receivers[0], 1);
    ASSERT_EQ(recebidos.size(), 1u);
    EXPECT_EQ(recebidos[0].bytes, carga);
    EXPECT_EQ(recebidos[0].origem, loopback(primeiro->port));
}

TEST(UdpBind, AbrirNumaPortaOcupadaDaOErroDoSistema) {
    quro::UdpBind dono;
    auto tomado = dono.open(0);
    ASSERT_TRUE(tomado.has_value());
    quro::UdpBind bind;
    auto aberto = bind.open(tomado->port);
    ASSERT_FALSE(aberto.has_value());
    EXPECT_NE(aberto.error().text.find("address already in use"), std::string::npos)
        << aberto.error().text;
    // Still closed: a later open on a free port works.
    EXPECT_TRUE(bind.open(0).has_value());
}

TEST(UdpBind, FecharSemAbrirEDuasVezesFunciona) {
    quro::UdpBind bind;
    EXPECT_TRUE(bind.close().has_value());
    ASSERT_TRUE(bind.open(0).has_value());
    EXPECT_TRUE(bind.close().has_value());
    EXPECT_TRUE(bind.close().has_value());
    EXPECT_TRUE(bind.open(0).has_value());
}

TEST(UdpBind, EnviarFechadoDaOErroDeFechado) {
    quro::UdpBind bind;
    auto destino = bind.parse_endpoint("127.0.0.1:9");
    ASSERT_TRUE(destino.has_value());
    const auto carga = padrao(10, 2);
    for (int rodada = 0; rodada < 2; ++rodada) {
        auto enviados = enviarUm(bind, **destino, carga);
        ASSERT_FALSE(enviados.has_value());
        EXPECT_EQ(enviados.error().kind, wg::Error::Kind::closed);
        EXPECT_EQ(enviados.error().text, "use of closed network connection");
        ASSERT_TRUE(bind.open(0).has_value());
        ASSERT_TRUE(bind.close().has_value());
    }
}

TEST(UdpBind, EnviarAUmEndpointEstranhoFalha) {
    struct Estranho final : wg::Endpoint {
        void clear_src() override {}
        std::vector<std::uint8_t> dst_to_bytes() const override { return {}; }
        std::string dst_to_string() const override { return {}; }
        std::string dst_ip() const override { return {}; }
        std::string src_ip() const override { return {}; }
        std::string src_to_string() const override { return {}; }
    };
    quro::UdpBind bind;
    ASSERT_TRUE(bind.open(0).has_value());
    auto enviados = enviarUm(bind, Estranho{}, padrao(10, 3));
    ASSERT_FALSE(enviados.has_value());
    EXPECT_EQ(enviados.error().text, "endpoint type does not correspond with bind type");
}

// Destinations the IPv4-only socket cannot reach fail at send time, with the
// socket layer's error; a mapped IPv4 literal goes to its IPv4 address.
TEST(UdpBind, EnviarSegueAFamiliaDoEnderecoDoEndpoint) {
    quro::UdpBind bind;
    auto aberto = bind.open(0);
    ASSERT_TRUE(aberto.has_value());
    const std::string porta = std::to_string(aberto->port);
    struct Caso {
        std::string texto;
        bool entregue;
        std::string trechoErro;
    };
    const std::vector<Caso> casos{
        {"[::1]:" + porta, false, "address family not supported"},
        {"[::ffff:127.0.0.1]:" + porta, true, ""},
        {"", false, "missing address"},
        {":" + porta, false, "missing address"},
        {"127.0.0.1:" + porta, true, ""},
    };
    for (std::size_t i = 0; i < casos.size(); ++i) {
        const auto& c = casos[i];
        SCOPED_TRACE(c.texto);
        auto destino = bind.parse_endpoint(c.texto);
        ASSERT_TRUE(destino.has_value()) << destino.error().text;
        const auto carga = padrao(40, i);
        auto enviados = enviarUm(bind, **destino, carga);
        if (!c.entregue) {
            ASSERT_FALSE(enviados.has_value());
            EXPECT_EQ(enviados.error().kind, wg::Error::Kind::other);
            EXPECT_NE(enviados.error().text.find(c.trechoErro), std::string::npos)
                << enviados.error().text;
            continue;
        }
        ASSERT_TRUE(enviados.has_value()) << enviados.error().text;
        auto recebidos = receberAte(bind, aberto->receivers[0], 1);
        ASSERT_EQ(recebidos.size(), 1u);
        EXPECT_EQ(recebidos[0].bytes, carga);
        EXPECT_EQ(recebidos[0].origem, loopback(aberto->port));
    }
    auto mapeado = bind.parse_endpoint("[::ffff:127.0.0.1]:" + porta);
    ASSERT_TRUE(mapeado.has_value());
    EXPECT_EQ((*mapeado)->dst_to_string(), "[::ffff:127.0.0.1]:" + porta);
}

TEST(UdpBind, RemetenteNaFormaMapeadaApareceComoIpv4Simples) {
    quro::UdpBind bind;
    auto aberto = bind.open(0);
    ASSERT_TRUE(aberto.has_value());

    const quro::os::SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_NE(fd, quro::os::kInvalidSocket);
    const int desligado = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&desligado),
                           sizeof desligado),
              0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t comprimento = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &comprimento), 0);
    sockaddr_in6 destino{};
    destino.sin6_family = AF_INET6;
    destino.sin6_port = htons(aberto->port);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &destino.sin6_addr), 1);
    const char mensagem[] = "from a dual-stack socket";
    const auto enviados = ::sendto(fd, mensagem, sizeof mensagem, 0,
                                   reinterpret_cast<sockaddr*>(&destino), sizeof destino);
    quro::os::close_socket(fd);
    ASSERT_EQ(enviados, static_cast<std::remove_const_t<decltype(enviados)>>(sizeof mensagem));

    auto recebidos = receberAte(bind, aberto->receivers[0], 1);
    ASSERT_EQ(recebidos.size(), 1u);
    EXPECT_EQ(recebidos[0].origem, loopback(ntohs(local.sin6_port)));
    EXPECT_EQ(recebidos[0].bytes.size(), sizeof mensagem);
}

// Many datagrams in few calls: runs of equal sizes (sent with segmentation
// offload where the kernel has it), sizes that break runs, a shorter tail.
TEST(UdpBind, LotesChegamInteirosEEmOrdem) {
    quro::UdpBind remetente;
    quro::UdpBind receptor;
    auto origem = remetente.open(0);
    auto destino = receptor.open(0);
    ASSERT_TRUE(origem.has_value());
    ASSERT_TRUE(destino.has_value());
    auto enderecoDestino = remetente.parse_endpoint(loopback(destino->port));
    ASSERT_TRUE(enderecoDestino.has_value());

    const std::vector<std::vector<std::size_t>> lotes{
        std::vector<std::size_t>(64, 1452),
        {1452, 1452, 1452, 700, 1452, 1452, 32, 32, 32, 148},
        std::vector<std::size_t>(200, 92),
        {1, 2016, 2016, 2016, 1000},
        {0, 0, 5},
    };
    std::size_t total = 0;
    for (const auto& tamanhos : lotes) total += tamanhos.size();
    auto chegados = std::async(std::launch::async,
                               [&] { return receberAte(receptor, destino->receivers[0], total); });

    std::vector<std::vector<std::byte>> enviados;
    for (const auto& tamanhos : lotes) {
        std::vector<std::vector<std::byte>> lote;
        for (auto tamanho : tamanhos)
            lote.push_back(padrao(tamanho, enviados.size() + lote.size()));
        std::vector<std::span<const std::byte>> vistas(lote.begin(), lote.end());
        auto resultado = remetente.send(vistas, **enderecoDestino);
        ASSERT_TRUE(resultado.has_value()) << resultado.error().text;
        enviados.insert(enviados.end(), lote.begin(), lote.end());
    }

    auto recebidos = chegados.get();
    ASSERT_EQ(recebidos.size(), enviados.size());
    for (std::size_t i = 0; i < enviados.size(); ++i) {
        EXPECT_EQ(recebidos[i].bytes, enviados[i]) << "datagram " << i;
        EXPECT_EQ(recebidos[i].origem, loopback(origem->port));
    }
}

TEST(UdpBind, FecharEncerraUmaRecepcaoBloqueadaEOReceptorAntigoFicaFechado) {
    quro::UdpBind bind;
    auto aberto = bind.open(0);
    ASSERT_TRUE(aberto.has_value());
    auto receber = aberto->receivers[0];

    std::promise<std::expected<std::size_t, wg::Error>> desfecho;
    auto resultado = desfecho.get_future();
    std::jthread leitor([&] {
        BuffersRecepcao buffers(8);
        desfecho.set_value(
            receber(buffers.vistas, buffers.tamanhos, buffers.endpoints, kSemAvisoDeEspera));
    });
    // Whether the reader is already blocked or not, close must end its call.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(bind.close().has_value());
    const auto fim = resultado.get();
    ASSERT_FALSE(fim.has_value());
    EXPECT_EQ(fim.error().kind, wg::Error::Kind::closed);
    EXPECT_EQ(fim.error().text, "read udp 0.0.0.0:" + std::to_string(aberto->port) +
                                    ": use of closed network connection");

    // A new socket does not feed the old receive function.
    auto reaberto = bind.open(0);
    ASSERT_TRUE(reaberto.has_value());
    auto proprio = bind.parse_endpoint(loopback(reaberto->port));
    ASSERT_TRUE(proprio.has_value());
    ASSERT_TRUE(enviarUm(bind, **proprio, padrao(10, 4)).has_value());
    BuffersRecepcao buffers(8);
    auto outraVez = receber(buffers.vistas, buffers.tamanhos, buffers.endpoints, kSemAvisoDeEspera);
    ASSERT_FALSE(outraVez.has_value());
    EXPECT_EQ(outraVez.error().kind, wg::Error::Kind::closed);
    auto recebidos = receberAte(bind, reaberto->receivers[0], 1);
    EXPECT_EQ(recebidos.size(), 1u);
}

// Sends racing a close go out or fail with the closed error; nothing else.
TEST(UdpBind, EnviosDuranteOFechamentoTerminamLimpos) {
    quro::UdpBind ralo;
    auto raloAberto = ralo.open(0);
    ASSERT_TRUE(raloAberto.has_value());
    quro::UdpBind bind;
    ASSERT_TRUE(bind.open(0).has_value());
    auto destino = bind.parse_endpoint(loopback(raloAberto->port));
    ASSERT_TRUE(destino.has_value());

    // Each sender keeps sending until a send fails; the close comes once
    // every sender has had one go out, so each must end on the closed error.
    constexpr int kRemetentes = 3;
    std::atomic<bool> outroErro{false};
    std::atomic<int> fechadosVistos{0};
    std::latch todosEnviaram(kRemetentes);
    {
        std::vector<std::jthread> remetentes;
        for (int t = 0; t < kRemetentes; ++t) {
            remetentes.emplace_back([&] {
                const auto carga = padrao(64, 5);
                bool contado = false;
                // A sender that ends before any send went out must not hold up the close.
                const auto contarUmaVez = [&] {
                    if (!std::exchange(contado, true)) todosEnviaram.count_down();
                };
                struct AoSair {
                    decltype(contarUmaVez)& f;
                    ~AoSair() { f(); }
                } aoSair{contarUmaVez};
                const auto limite = std::chrono::steady_clock::now() + 60s;
                while (std::chrono::steady_clock::now() < limite) {
                    auto enviados = enviarUm(bind, **destino, carga);
                    if (enviados) {
                        contarUmaVez();
                        continue;
                    }
                    if (enviados.error().kind == wg::Error::Kind::closed) {
                        ++fechadosVistos;
                        return;
                    }
                    outroErro = true;
                    return;
                }
            });
        }
        todosEnviaram.wait();
        ASSERT_TRUE(bind.close().has_value());
    }
    EXPECT_FALSE(outroErro.load());
    EXPECT_EQ(fechadosVistos.load(), kRemetentes);
}

}  // namespace
