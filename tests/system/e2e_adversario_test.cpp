// The program against an adversary on the gateway's side of the tunnel, who
// can route any packet to the program's tunnel address and any datagram to
// its UDP port. Forged segments that claim to come from a service, aimed at a
// live relayed connection: the connection must go on with every byte intact
// and no forged byte may reach the local client. Datagrams from outside the
// allowed prefixes, replayed and garbage datagrams during a transfer: the
// transfer must complete with every byte intact.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adversary.hpp"
#include "e2e_programa.hpp"

namespace quro::e2e {
namespace {

using test::ConnectionView;
using test::ForgedSegment;
using test::Packet;
using test::PacketTap;
using test::RawSender;
using test::TcpObserver;
using testkit::TcpService;
namespace flag = test::tcp_flag;
using Clock = std::chrono::steady_clock;

/// The bytes of every forged payload: found in what the client reads, they
/// were delivered.
constexpr std::string_view kMarca = "FORJADO!";

Packet cargaForjada(std::size_t tamanho) {
    Packet carga(tamanho);
    for (std::size_t i = 0; i < tamanho; ++i)
        carga[i] = static_cast<std::byte>(kMarca[i % kMarca.size()]);
    return carga;
}

/// A relayed connection to the echo service that exchanges a few hundred
/// bytes at a time and checks every byte that comes back.
class Conversa {
  public:
    Conversa(std::uint16_t porta, std::uint32_t semente)
        : cliente_(porta, std::chrono::seconds(10)), gerador_(semente) {}

    bool conectada() const { return cliente_.conectado(); }

    /// Exchanges once every 50 ms for `duracao`: empty if every byte came
    /// back as sent, otherwise the first fault.
    std::string conversar(std::chrono::milliseconds duracao) {
        const auto fim = Clock::now() + duracao;
        auto proxima = Clock::now();
        while (Clock::now() < fim) {
            if (auto falha = trocar(); !falha.empty()) return falha;
            proxima += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(proxima);
        }
        return {};
    }

  private:
    std::string trocar() {
        const std::size_t tamanho = 64 + gerador_() % 1200;
        const auto enviado = aleatorio(tamanho, static_cast<std::uint32_t>(gerador_()));
        ++trocas_;
        const std::string onde = "exchange " + std::to_string(trocas_) + ": ";
        if (!cliente_.enviar(enviado)) return onde + "the client could not send";
        const auto recebido = cliente_.receber(tamanho);
        if (recebido.find(kMarca) != std::string::npos)
            return onde + "forged bytes reached the client";
        if (recebido.size() != tamanho) {
            return onde + "the echo gave " + std::to_string(recebido.size()) + " of " +
                   std::to_string(tamanho) + " bytes";
        }
        if (recebido != enviado) return onde + "the echoed bytes differ";
        return {};
    }

    Cliente cliente_;
    std::mt19937 gerador_;
    int trocas_ = 0;
};

class E2eAdversarioTest : public TesteE2e {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TesteE2e::SetUp());
        // The engine's own log shows what it drops and why.
        ::setenv("QURO_TUNEL_DEBUG", "1", 1);
        ASSERT_EQ(iniciarPrograma({destino()}), "");
        leitor_ = std::jthread([this](std::stop_token parar) {
            while (!parar.stop_requested()) {
                auto linha = tunel_.programa->read_line(std::chrono::milliseconds(100));
                if (!linha) {
                    if (tunel_.programa->stdout_ended()) return;
                    continue;
                }
                std::lock_guard trava(mutex_);
                registro_.push_back(std::move(*linha));
            }
        });
        injetor_ = RawSender::open(gateway_->ns());
        ASSERT_NE(injetor_, nullptr);
        observador_ = TcpObserver::start(gateway_->ns(), gateway_->interface_name(),
                                         gateway_->tunnel_ip(), eco_->port());
        ASSERT_NE(observador_, nullptr);
    }

    void TearDown() override {
        observador_.reset();
        leitor_ = {};
    }

    std::uint16_t porta() const { return tunel_.portas.at(destino()); }

    /// Sends a segment to the connection `visto` shows, from the service.
    bool injetar(const ConnectionView& visto, const ForgedSegment& segmento) const {
        return injetor_->send(test::tcp_packet(
            test::ipv4_address(gateway_->tunnel_ip()), eco_->port(),
            test::ipv4_address(gateway_->client_tunnel_ip()), visto.program_port, segmento));
    }

    /// How many of the program's log lines so far contain `trecho`.
    std::size_t linhasDoRegistro(std::string_view trecho) {
        std::lock_guard trava(mutex_);
        return static_cast<std::size_t>(std::count_if(
            registro_.begin(), registro_.end(),
            [&](const std::string& linha) { return linha.find(trecho) != std::string::npos; }));
    }

    std::unique_ptr<RawSender> injetor_;
    std::unique_ptr<TcpObserver> observador_;
    std::mutex mutex_;
    std::vector<std::string> registro_;
    std::jthread leitor_;
};

/// An acknowledgement that is right in every field but those a case changes:
/// the program's RCV.NXT and SND.NXT, the service's latest TSval, the
/// program's latest TSval echoed.
ForgedSegment segmentoCerto(const ConnectionView& v) {
    ForgedSegment s;
    s.seq = v.program_acked;
    s.ack = v.program_next;
    s.flags = flag::ack;
    if (v.timestamps) s.timestamps = {{v.service_tsval, v.program_tsval}};
    return s;
}

struct CasoDeSegmento {
    const char* nome;
    std::function<ForgedSegment(const ConnectionView&)> forjar;
    /// The program must answer with an acknowledgement of what it has: a
    /// challenge the real service would answer with the exact reset.
    bool desafio = false;
};

TEST_F(E2eAdversarioTest, SegmentosForjadosNaoAfetamUmaConexaoViva) {
    constexpr std::uint32_t k2a28 = 1u << 28;
    constexpr std::uint32_t k2a30 = 1u << 30;
    const CasoDeSegmento casos[] = {
        {"ack fora da janela com TSval adiante",
         [&](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq -= k2a28;
             if (s.timestamps) s.timestamps->first += k2a30;
             return s;
         }},
        {"RST na janela mas nao exato",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq += 1;
             s.flags = flag::rst | flag::ack;
             return s;
         },
         true},
        {"RST no meio da janela",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq += std::max<std::uint32_t>(v.program_window / 2, 1);
             s.flags = flag::rst;
             return s;
         },
         true},
        {"RST fora da janela",
         [&](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq += k2a30;
             s.flags = flag::rst | flag::ack;
             return s;
         }},
        {"RST logo antes da janela",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq -= 1;
             s.flags = flag::rst;
             return s;
         }},
        {"SYN na conexao estabelecida, no numero esperado",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.flags = flag::syn;
             s.ack = 0;
             return s;
         },
         true},
        {"SYN na conexao estabelecida, fora da janela",
         [&](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq += k2a30;
             s.flags = flag::syn;
             s.ack = 0;
             return s;
         },
         true},
        {"dados no numero certo com ACK 2^30 atras",
         [&](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.ack = v.service_acked - k2a30;
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(32);
             return s;
         }},
        {"dados no numero certo com ACK alem do enviado",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.ack = v.program_next + 4096;
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(32);
             return s;
         }},
        {"duplicata antiga dos ultimos bytes recebidos",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq -= 64;
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(64);
             return s;
         }},
        {"duplicata muito antiga",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             s.seq -= 1u << 20;
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(512);
             return s;
         }},
        {"dados no numero certo com TSval antigo",
         [](const ConnectionView& v) {
             auto s = segmentoCerto(v);
             if (s.timestamps) s.timestamps->first -= 1u << 20;
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(32);
             return s;
         }},
    };

    std::vector<std::string> falhas;
    std::uint32_t semente = 1;
    for (const auto& caso : casos) {
        auto falhou = [&](const std::string& como) {
            falhas.push_back(std::string(caso.nome) + ": " + como);
        };
        Conversa conversa(porta(), semente++);
        if (!conversa.conectada()) {
            falhou("not connected");
            continue;
        }
        // Both ends send data, timestamps and windows before the attack.
        if (auto falha = conversa.conversar(std::chrono::milliseconds(300)); !falha.empty()) {
            falhou("before the attack, " + falha);
            continue;
        }
        const auto visto =
            observador_->wait_idle(std::chrono::milliseconds(150), std::chrono::seconds(10));
        if (!visto) {
            falhou("the connection never went idle on the gateway's interface");
            continue;
        }
        if (!visto->timestamps) falhou("the connection did not negotiate timestamps");
        const auto injetado = Clock::now();
        if (!injetar(*visto, caso.forjar(*visto))) {
            falhou("cannot send the forged segment");
            continue;
        }
        if (caso.desafio) {
            const bool desafiado = testkit::wait_until(
                [&] {
                    for (const auto& s : observador_->from_program_since(injetado)) {
                        if (s.flags == flag::ack && s.length == 0 && s.seq == visto->program_next &&
                            s.ack == visto->program_acked)
                            return true;
                    }
                    return false;
                },
                std::chrono::seconds(5), std::chrono::milliseconds(10));
            if (!desafiado) falhou("no challenge acknowledgement");
        }
        if (auto falha = conversa.conversar(std::chrono::seconds(3)); !falha.empty())
            falhou("after the attack, " + falha);
    }
    EXPECT_TRUE(falhas.empty()) << ::testing::PrintToString(falhas);
}

/// What the gateway has sent the program over the outer link, sealed.
class DatagramasDoGateway {
  public:
    std::vector<Packet> desde(std::size_t inicio) const {
        std::lock_guard trava(mutex_);
        if (inicio >= capturados_.size()) return {};
        return {capturados_.begin() + static_cast<std::ptrdiff_t>(inicio), capturados_.end()};
    }
    std::size_t quantos() const {
        std::lock_guard trava(mutex_);
        return capturados_.size();
    }
    void guardar(std::span<const std::byte> carga) {
        std::lock_guard trava(mutex_);
        if (capturados_.size() < 16384) capturados_.emplace_back(carga.begin(), carga.end());
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Packet> capturados_;
};

/// An engine attack: called every few milliseconds during the transfer.
struct CasoDeMotor {
    const char* nome;
    std::function<void()> atacar;
};

TEST_F(E2eAdversarioTest, DatagramasForjadosNaoAfetamUmaTransferencia) {
    using namespace tcpip::testing;
    const auto enderecoGateway = test::ipv4_address(gateway_->link_ip());
    const auto enderecoPrograma = test::ipv4_address(gateway_->client_link_ip());
    const auto tunelGateway = test::ipv4_address(gateway_->tunnel_ip());
    const auto tunelPrograma = test::ipv4_address(gateway_->client_tunnel_ip());
    const std::uint16_t portaGateway = gateway_->listen_port();
    const std::uint16_t outraPorta = portaGateway + 1;
    const std::uint16_t portaUdp =
        test::program_udp_port(gateway_->ns(), gateway_->interface_name());
    ASSERT_NE(portaUdp, 0);

    // The sealed datagrams from the gateway to the program, on the outer link.
    DatagramasDoGateway capturados;
    const std::string enlace = test::interface_with_address(gateway_->ns(), gateway_->link_ip());
    ASSERT_NE(enlace, "");
    auto externo = PacketTap::open(gateway_->ns(), enlace, [&](std::span<const std::byte> p, bool) {
        if (get8(p, 9) != 17 || source_of(p) != enderecoGateway ||
            destination_of(p) != enderecoPrograma)
            return;
        const auto udp = p.subspan(header_length_of(p));
        if (udp.size() < 8 || get16(udp, 0) != portaGateway || get16(udp, 2) != portaUdp) return;
        capturados.guardar(udp.subspan(8));
    });
    ASSERT_NE(externo, nullptr);
    // The program's echo replies, on the gateway's tunnel interface.
    constexpr std::uint16_t kIdPing = 0x5151;
    std::atomic<int> respostasAoPing[3] = {0, 0, 0};
    auto interno = PacketTap::open(
        gateway_->ns(), gateway_->interface_name(), [&](std::span<const std::byte> p, bool) {
            if (get8(p, 9) != 1 || source_of(p) != tunelPrograma) return;
            const auto icmp = p.subspan(header_length_of(p));
            if (icmp.size() < 8 || get8(icmp, 0) != 0 || get16(icmp, 4) != kIdPing) return;
            if (const auto seq = get16(icmp, 6); seq < 3) ++respostasAoPing[seq];
        });
    ASSERT_NE(interno, nullptr);

    std::size_t forjados = 0;
    auto enviarAoPrograma = [&](std::uint16_t deporta, std::span<const std::byte> carga) {
        if (injetor_->send(
                test::udp_packet(enderecoGateway, deporta, enderecoPrograma, portaUdp, carga)))
            ++forjados;
    };

    // A replayed datagram must not be taken: the echo request it carries
    // would be answered a second time.
    constexpr std::size_t kDadosPing = 333;  // a sealed datagram of 400 bytes
    const std::size_t antesDoPing = capturados.quantos();
    ASSERT_TRUE(injetor_->send(
        test::icmp_echo_request(tunelGateway, tunelPrograma, kIdPing, 1, kDadosPing)));
    ASSERT_TRUE(testkit::wait_until([&] { return respostasAoPing[1] == 1; }));
    Packet datagramaDoPing;
    ASSERT_TRUE(testkit::wait_until([&] {
        for (auto& d : capturados.desde(antesDoPing))
            if (d.size() == 400) datagramaDoPing = d;
        return !datagramaDoPing.empty();
    })) << "the echo request's datagram was not captured";
    for (int vez = 0; vez < 3; ++vez) {
        enviarAoPrograma(portaGateway, datagramaDoPing);
        enviarAoPrograma(outraPorta, datagramaDoPing);
    }
    // A fresh request behind the replays: once it is answered, they were read.
    ASSERT_TRUE(injetor_->send(
        test::icmp_echo_request(tunelGateway, tunelPrograma, kIdPing, 2, kDadosPing)));
    ASSERT_TRUE(testkit::wait_until([&] { return respostasAoPing[2] == 1; }));
    EXPECT_EQ(respostasAoPing[1], 1) << "a replayed datagram was taken";

    std::mt19937 gerador(99);
    auto bytesAleatorios = [&](std::size_t tamanho) {
        Packet b(tamanho);
        for (auto& x : b) x = static_cast<std::byte>(gerador());
        return b;
    };
    // The receiver index and the highest counter of the gateway's transport
    // datagrams so far.
    std::pair<Packet, std::uint64_t> indiceEContador{Packet(4), 0};
    std::size_t jaLidos = 0;
    auto lerIndiceEContador = [&] {
        const auto novos = capturados.desde(jaLidos);
        jaLidos += novos.size();
        for (const auto& d : novos) {
            if (d.size() < 32 || std::to_integer<unsigned>(d[0]) != 4) continue;
            std::copy(d.begin() + 4, d.begin() + 8, indiceEContador.first.begin());
            std::uint64_t contador = 0;
            for (int i = 7; i >= 0; --i)
                contador = (contador << 8) | std::to_integer<unsigned>(d[8 + i]);
            indiceEContador.second = std::max(indiceEContador.second, contador);
        }
        return indiceEContador;
    };
    const std::string foraDosPrefixos = ::testkit::kUnusedAddress;
    const auto origemFora = test::ipv4_address(foraDosPrefixos);
    std::size_t jaRepetidos = capturados.quantos();

    const CasoDeMotor casos[] = {
        {"origem fora dos prefixos permitidos",
         [&] {
             const auto visto = observador_->view();
             if (!visto) return;
             auto s = segmentoCerto(*visto);
             s.flags = flag::ack | flag::psh;
             s.payload = cargaForjada(256);
             std::vector<Packet> pacotes;
             pacotes.push_back(
                 test::tcp_packet(origemFora, eco_->port(), tunelPrograma, visto->program_port, s));
             s.flags = flag::rst;
             s.payload.clear();
             pacotes.push_back(
                 test::tcp_packet(origemFora, eco_->port(), tunelPrograma, visto->program_port, s));
             pacotes.push_back(test::icmp_echo_request(origemFora, tunelPrograma, 7, 7, 64));
             for (const auto& p : pacotes) forjados += injetor_->send(p) ? 1 : 0;
         }},
        {"datagramas repetidos",
         [&] {
             const auto novos = capturados.desde(jaRepetidos);
             jaRepetidos += novos.size();
             for (const auto& d : novos) {
                 enviarAoPrograma(portaGateway, d);
                 enviarAoPrograma(outraPorta, d);
             }
             enviarAoPrograma(portaGateway, datagramaDoPing);
         }},
        {"datagramas de lixo",
         [&] {
             const auto [indice, contador] = lerIndiceEContador();
             auto comTipo = [&](std::uint8_t tipo, std::size_t tamanho) {
                 auto d = bytesAleatorios(tamanho);
                 d[0] = std::byte{tipo};
                 d[1] = d[2] = d[3] = std::byte{0};
                 return d;
             };
             auto transporte = [&](std::size_t tamanho, std::uint64_t n) {
                 auto d = comTipo(4, tamanho);
                 std::copy(indice.begin(), indice.end(), d.begin() + 4);
                 for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<std::byte>(n >> (8 * i));
                 return d;
             };
             const std::vector<Packet> lixo = {
                 Packet{},
                 bytesAleatorios(1),
                 bytesAleatorios(3),
                 comTipo(1, 148),
                 comTipo(2, 92),
                 comTipo(3, 64),
                 comTipo(4, 32 + gerador() % 1400),
                 comTipo(static_cast<std::uint8_t>(5 + gerador() % 250), 100),
                 transporte(16, contador + 1),
                 transporte(31, contador + 1),
                 transporte(32, contador + 1),
                 transporte(64 + gerador() % 1400, contador + 1 + gerador() % 64),
                 transporte(64 + gerador() % 1400, contador + 5000),
                 transporte(1200, std::uint64_t{1} << 60),
                 bytesAleatorios(gerador() % 1500),
             };
             for (const auto& d : lixo) {
                 enviarAoPrograma(portaGateway, d);
                 enviarAoPrograma(outraPorta, d);
             }
         }},
    };

    std::vector<std::string> falhas;
    std::uint32_t semente = 50;
    for (const auto& caso : casos) {
        const auto enviado = aleatorio(16u << 20, semente++);
        Cliente cliente(porta());
        if (!cliente.conectado()) {
            falhas.push_back(std::string(caso.nome) + ": not connected");
            continue;
        }
        forjados = 0;
        std::atomic<bool> terminou = false;
        std::string recebido;
        {
            std::jthread escritor([&] { cliente.enviar(enviado); });
            std::jthread leitor([&] {
                recebido = cliente.receber(enviado.size());
                terminou = true;
            });
            while (!terminou) {
                caso.atacar();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        std::printf("%s: %zu forged packets during the transfer\n", caso.nome, forjados);
        if (recebido.size() != enviado.size() || recebido != enviado) {
            falhas.push_back(std::string(caso.nome) + ": the echo gave " +
                             std::to_string(recebido.size()) + " of " +
                             std::to_string(enviado.size()) + " bytes" +
                             (recebido == enviado.substr(0, recebido.size()) ? "" : ", differing"));
        }
    }
    EXPECT_TRUE(falhas.empty()) << ::testing::PrintToString(falhas);
    // The forged datagrams reached the engine, which dropped them for the
    // reason each one deserves.
    EXPECT_GT(linhasDoRegistro("disallowed source address"), 0u);
    EXPECT_GT(linhasDoRegistro("unknown type"), 0u);
    EXPECT_EQ(respostasAoPing[1], 1) << "a replayed datagram was taken during the transfer";
}

}  // namespace
}  // namespace quro::e2e
