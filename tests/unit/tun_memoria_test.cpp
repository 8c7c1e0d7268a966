/*
 * Checks the in-memory tunnel device that sits between the packet engine and the network stack's
 * link queue. Packets written to the device are filtered by IP version and injected into the
 * queue; packets queued by the stack come back through read, which copies them, or through lend,
 * which hands out the stack's own buffers. The early tests use a recording queue to see exactly
 * what crosses, and the later ones put a real stack behind the device and let it answer echo
 * requests. Closing the device or stopping its context must end blocked calls, so those tests
 * first make sure the other thread is really waiting.
 */
#include "tunnel/tun_memoria.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcpip/stack.hpp"
#include "testkit/checksum.hpp"
#include "testkit/thread_wait.hpp"

namespace quro {
namespace {

using Bytes = std::vector<std::byte>;

// Builds a recognisable packet: byte i is (i * 7 + 3) mod 256, so byte 36 is 255 and byte 37 wraps
// to 6. The first byte is then replaced, because its high nibble holds the IP version by which the
// device filters.
Bytes padrao(std::size_t tamanho, std::uint8_t primeiro) {
    Bytes b(tamanho);
    for (std::size_t i = 0; i < tamanho; ++i) {
        b[i] = std::byte(static_cast<std::uint8_t>(i * 7 + 3));
    }
    // A zero-length packet has no first byte to set.
    if (tamanho > 0) b[0] = std::byte{primeiro};
    return b;
}

/// A link queue that records what it is given: outbound packets are queued by
/// the test, inbound ones are kept for inspection.
class FilaDeTeste final : public tcpip::LinkQueue {
  public:
    std::size_t mtu() const override { return 1420; }
    // No room around packets, so a device over this queue must read by copying; the lending
    // methods below are therefore stubs that hand out nothing.
    Room room() const override { return {}; }
    bool wait_outbound(std::stop_token) override { return false; }
    std::size_t lend_outbound(std::span<Lent>, std::stop_token, bool) override { return 0; }
    void give_back(std::span<Lent>) override {}

    std::size_t read_outbound(std::span<const std::span<std::byte>> bufs,
                              std::span<std::size_t> sizes, std::stop_token stop) override {
        std::unique_lock trava(trava_);
        // Wakes for a packet, for close or for a stop request. In the last two cases the queue may
        // be empty, and the function then returns 0.
        mudou_.wait(trava, stop, [&] { return !saida_.empty() || fechada_; });
        std::size_t n = 0;
        while (n < bufs.size() && !saida_.empty()) {
            const Bytes& p = saida_.front();
            // A packet longer than its buffer is cut and the rest is lost, since the whole packet
            // is popped: 2001 bytes into a space of 2000 yield 2000.
            const std::size_t cabe = std::min(p.size(), bufs[n].size());
            std::memcpy(bufs[n].data(), p.data(), cabe);
            sizes[n] = cabe;
            saida_.pop_front();
            ++n;
        }
        return n;
    }

    using tcpip::LinkQueue::inject_inbound;
    void inject_inbound(std::span<const std::byte> packet, tcpip::Batch& lote) override {
        const std::lock_guard trava(trava_);
        entrada_.emplace_back(packet.begin(), packet.end());
        registro_.emplace_back(lote.acks() == tcpip::Batch::Acks::to_flush
                                   ? "pacote ate o flush"
                                   : "pacote ate o fim da vez");
        // Only the batch's address is kept, for comparing identity. It must not be dereferenced
        // later, because the batch may no longer exist.
        lotes_.push_back(&lote);
    }

    // Counts every call, even repeated ones, so that a test can tell whether the device closed the
    // queue more than once.
    void close() override {
        {
            const std::lock_guard trava(trava_);
            ++fechamentos_;
            fechada_ = true;
            // Pending packets are dropped, so a read after the close returns 0 at once instead of
            // delivering old data.
            saida_.clear();
        }
        mudou_.notify_all();
    }

    std::size_t dropped() const override { return 0; }

    void enfileirar(Bytes pacote) {
        {
            const std::lock_guard trava(trava_);
            saida_.push_back(std::move(pacote));
        }
        mudou_.notify_all();
    }

    // Returns a copy taken under the lock, so the caller can inspect it while other threads go on
    // injecting.
    std::vector<Bytes> injetados() {
        const std::lock_guard trava(trava_);
        return entrada_;
    }

    /// The batch of each injection, in order.
    std::vector<const tcpip::Batch*> lotes() {
        const std::lock_guard trava(trava_);
        return lotes_;
    }

    /// Injections, each with how long its batch holds acknowledgements.
    std::vector<std::string> registro() {
        const std::lock_guard trava(trava_);
        return registro_;
    }

    int fechamentos() {
        const std::lock_guard trava(trava_);
        return fechamentos_;
    }

  private:
    std::mutex trava_;
    // The _any variant is needed for the wait that takes a stop_token.
    std::condition_variable_any mudou_;
    std::deque<Bytes> saida_;
    std::vector<Bytes> entrada_;
    std::vector<std::string> registro_;
    std::vector<const tcpip::Batch*> lotes_;
    bool fechada_ = false;
    int fechamentos_ = 0;
};

class TunMemoriaTest : public ::testing::Test {
  protected:
    // The queue and the stop source come before the device because its constructor takes both, and
    // members are initialised in declaration order.
    std::shared_ptr<FilaDeTeste> fila = std::make_shared<FilaDeTeste>();
    std::stop_source contexto;
    TunMemoria tun{fila, contexto};
};

// The engine's buffers: 2016 bytes with 16 of headroom.
constexpr std::size_t tamanhoBuffer = 2016;
// Leaves 2016 - 16 = 2000 bytes for the packet itself.
constexpr std::size_t folga = 16;

// Buffers for one read call, with a view and a size slot for each. The views point into the
// buffers' storage, so the object must not be copied and its buffers must not be resized. The
// buffers start zeroed, which lets a test see whether the headroom was touched.
struct LeituraComBuffers {
    std::vector<Bytes> buffers;
    std::vector<std::span<std::byte>> vistas;
    std::vector<std::size_t> tamanhos;

    explicit LeituraComBuffers(std::size_t n) : buffers(n, Bytes(tamanhoBuffer)), tamanhos(n) {
        for (auto& b : buffers) vistas.emplace_back(b);
    }
};

struct CasoEscrita {
    const char* nome;
    std::size_t tamanho;  // bytes after the headroom
    std::uint8_t primeiro;
    bool injetado;
};

// Only a high nibble of 4 gets a packet injected: 0x45 and 0x46 pass, while 0x60, 0x00 and 0x55 do
// not. Dropped packets and the empty one still count as taken, so the caller sees 1 in every case.
TEST_F(TunMemoriaTest, EscritaInjetaSoIpv4ESempreContaCadaPacoteTomado) {
    const CasoEscrita casos[] = {
        {"vazio", 0, 0x45, false}, {"ipv4", 60, 0x45, true},  {"ipv4 grande", 1420, 0x46, true},
        {"ipv6", 60, 0x60, false}, {"lixo", 40, 0x00, false}, {"nibble 5", 40, 0x55, false},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Each case has its own queue and device, so injections from one case cannot be counted in
        // the next.
        auto local = std::make_shared<FilaDeTeste>();
        std::stop_source ctx;
        TunMemoria dispositivo(local, ctx);

        // The headroom is filled with 0xee, whose high nibble is not 4. A device that looked for
        // the version at the start of the buffer would drop even the IPv4 cases.
        Bytes buffer(folga, std::byte{0xee});
        const Bytes pacote = padrao(caso.tamanho, caso.primeiro);
        buffer.insert(buffer.end(), pacote.begin(), pacote.end());
        const std::span<const std::byte> lote[] = {buffer};

        const auto escritos = dispositivo.write(lote, folga);
        ASSERT_TRUE(escritos.has_value());
        EXPECT_EQ(*escritos, 1u);
        const auto recebidos = local->injetados();
        if (caso.injetado) {
            ASSERT_EQ(recebidos.size(), 1u);
            EXPECT_EQ(recebidos[0], pacote);
        } else {
            EXPECT_TRUE(recebidos.empty());
        }
    }
}

TEST_F(TunMemoriaTest, EscritaDeUmLoteMistoInjetaOsPacotesIpv4EmOrdem) {
    const Bytes a = padrao(40, 0x45), b = padrao(80, 0x60), c = padrao(20, 0x45);
    std::vector<Bytes> buffers;
    for (const Bytes* p : {&a, &b, &c}) {
        Bytes buf(folga);
        buf.insert(buf.end(), p->begin(), p->end());
        buffers.push_back(std::move(buf));
    }
    buffers.emplace_back(folga);  // empty after the headroom
    std::vector<std::span<const std::byte>> lote(buffers.begin(), buffers.end());

    const auto escritos = tun.write(lote, folga);
    ASSERT_TRUE(escritos.has_value());
    // The count covers all four buffers, including the IPv6 packet and the empty one, although
    // just two packets are injected.
    EXPECT_EQ(*escritos, 4u);
    EXPECT_EQ(fila->injetados(), (std::vector<Bytes>{a, c}));
}

// A receiving thread's writes reach the stack as runs of one batch of its
// writer, whose acknowledgements may wait for the writer's flush: the stack
// acknowledges the data of all the runs the engine wrote before it waits for
// more once. A plain write is a batch of its own, held to its end.
TEST_F(TunMemoriaTest, CadaEscritorEntregaSuasEscritasComoUmLoteQueEsperaODescarregar) {
    // Two of the three packets are IPv4, so a write of this set causes two injections. Two writes
    // through the writer and one plain write therefore give 2 + 2 + 2 = 6 records.
    std::vector<Bytes> buffers;
    for (const std::uint8_t primeiro :
         {std::uint8_t{0x45}, std::uint8_t{0x60}, std::uint8_t{0x45}}) {
        Bytes buf(folga);
        const Bytes p = padrao(40, primeiro);
        buf.insert(buf.end(), p.begin(), p.end());
        buffers.push_back(std::move(buf));
    }
    std::vector<std::span<const std::byte>> lote(buffers.begin(), buffers.end());

    const auto escritor = tun.open_writer();
    ASSERT_TRUE(escritor->write(lote, folga).has_value());
    ASSERT_TRUE(escritor->write(lote, folga).has_value());
    ASSERT_TRUE(escritor->flush().has_value());
    ASSERT_TRUE(tun.write(lote, folga).has_value());
    EXPECT_EQ(fila->registro(),
              (std::vector<std::string>{"pacote ate o flush", "pacote ate o flush",
                                        "pacote ate o flush", "pacote ate o flush",
                                        "pacote ate o fim da vez", "pacote ate o fim da vez"}));
    const auto lotes = fila->lotes();
    ASSERT_EQ(lotes.size(), 6u);
    // The first four injections, from both of the writer's calls, must share one batch address.
    // The last two come from the plain write and are told apart by their recorded text.
    EXPECT_TRUE(std::all_of(lotes.begin(), lotes.begin() + 4, [&](const tcpip::Batch* l) {
        return l == lotes[0];
    })) << "one writer's writes went in different batches";
}

TEST_F(TunMemoriaTest, LeituraCopiaDepoisDoDeslocamentoECortaPacotesLongosAoEspaco) {
    struct Caso {
        std::size_t tamanho;
        std::size_t esperado;
    };
    // The buffers have 2000 bytes after the headroom, so 2000 is the last length to come whole,
    // and 2001 and 4000 are both cut to 2000.
    const Caso casos[] = {{1, 1}, {100, 100}, {2000, 2000}, {2001, 2000}, {4000, 2000}};
    for (const auto& caso : casos) fila->enfileirar(padrao(caso.tamanho, 0x45));

    LeituraComBuffers leitura(std::size(casos));
    std::size_t lidos = 0;
    // A read may return fewer packets than asked for, so the loop continues at the first unused
    // slot, moving views and sizes by the same amount. The check for more than 0 keeps it from
    // spinning.
    while (lidos < std::size(casos)) {
        const auto r = tun.read(std::span(leitura.vistas).subspan(lidos),
                                std::span(leitura.tamanhos).subspan(lidos), folga);
        ASSERT_TRUE(r.has_value());
        ASSERT_GT(*r, 0u);
        lidos += *r;
    }
    for (std::size_t i = 0; i < std::size(casos); ++i) {
        SCOPED_TRACE(casos[i].tamanho);
        ASSERT_EQ(leitura.tamanhos[i], casos[i].esperado);
        const Bytes original = padrao(casos[i].tamanho, 0x45);
        const auto copiado = std::span(leitura.buffers[i]).subspan(folga, casos[i].esperado);
        EXPECT_TRUE(std::equal(copiado.begin(), copiado.end(), original.begin()));
        // The headroom is left alone.
        EXPECT_TRUE(std::all_of(leitura.buffers[i].begin(), leitura.buffers[i].begin() + folga,
                                [](std::byte x) { return x == std::byte{0}; }));
    }
}

// Runs both ways of ending a read against both kinds of queue, since the device must turn either
// queue's empty return into the same closed error.
TEST(TunMemoriaLeitura, LeituraBloqueadaTerminaComOErroDeArquivoFechado) {
    enum class Como { cancelarContexto, fecharDispositivo };
    struct Caso {
        const char* nome;
        bool filaReal;
        Como como;
    };
    const Caso casos[] = {
        {"fila de teste, contexto cancelado", false, Como::cancelarContexto},
        {"fila de teste, dispositivo fechado", false, Como::fecharDispositivo},
        {"fila da pilha, contexto cancelado", true, Como::cancelarContexto},
        {"fila da pilha, dispositivo fechado", true, Como::fecharDispositivo},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        std::shared_ptr<tcpip::LinkQueue> local;
        if (caso.filaReal) {
            local = tcpip::LinkQueue::create(512, 1420);
        } else {
            local = std::make_shared<FilaDeTeste>();
        }
        std::stop_source ctx;
        TunMemoria dispositivo(local, ctx);

        // Starts as a success, so the test cannot pass unless the read really stored an error. The
        // inner block joins the reading thread before this variable is examined, which also avoids
        // a data race.
        std::expected<std::size_t, wg::Error> resultado = 0;
        {
            std::promise<testkit::ThreadRef> quem;
            std::jthread leitor([&] {
                LeituraComBuffers leitura(4);
                // The thread identifies itself just before reading, so that the test can watch it
                // until it blocks.
                quem.set_value(testkit::this_thread());
                resultado = dispositivo.read(leitura.vistas, leitura.tamanhos, folga);
            });
            // The stop or close must meet a read already asleep; without this wait it could come
            // first and the wake-up would go untested.
            ASSERT_TRUE(testkit::wait_until_blocked(quem.get_future().get()));
            if (caso.como == Como::cancelarContexto) {
                ctx.request_stop();
            } else {
                ASSERT_TRUE(dispositivo.close().has_value());
            }
        }
        ASSERT_FALSE(resultado.has_value());
        EXPECT_EQ(resultado.error().kind, wg::Error::Kind::closed);
        EXPECT_EQ(resultado.error().text, "file already closed");

        // And every later read fails the same way at once.
        LeituraComBuffers leitura(1);
        const auto depois = dispositivo.read(leitura.vistas, leitura.tamanhos, folga);
        ASSERT_FALSE(depois.has_value());
        EXPECT_EQ(depois.error().kind, wg::Error::Kind::closed);
    }
}

// Closing twice succeeds both times, but the queue is closed once, and the context shared with the
// rest of the program is asked to stop.
TEST_F(TunMemoriaTest, FecharCancelaOContextoDeExecucaoEFechaAFilaUmaVez) {
    EXPECT_TRUE(tun.close().has_value());
    EXPECT_TRUE(tun.close().has_value());
    EXPECT_TRUE(contexto.stop_requested());
    EXPECT_EQ(fila->fechamentos(), 1);

    // Injection still reaches the stack after the close.
    Bytes buffer(folga);
    const Bytes pacote = padrao(28, 0x45);
    buffer.insert(buffer.end(), pacote.begin(), pacote.end());
    const std::span<const std::byte> lote[] = {buffer};
    EXPECT_EQ(tun.write(lote, folga).value(), 1u);
    EXPECT_EQ(fila->injetados().size(), 1u);
}

// The sizes the device reports are the ones it reads by: packets as long as
// the MTU come whole into the engine's buffers, one batch at most per read;
// a flush reaches the stack.
TEST_F(TunMemoriaTest, UmaLeituraTomaUmLoteDePacotesDoTamanhoDoMtu) {
    const int mtu = tun.mtu().value();
    const std::size_t lote = tun.batch_size();
    ASSERT_GT(mtu, 0);
    ASSERT_GT(lote, 1u);
    // The bound is inclusive, so lote + 1 packets are queued: one full batch and a single packet
    // left for the second read.
    for (std::size_t i = 0; i <= lote; ++i) {
        // The first byte carries the packet's index, modulo 256, so that a wrong order shows up.
        fila->enfileirar(padrao(static_cast<std::size_t>(mtu), static_cast<std::uint8_t>(i)));
    }
    // There is one buffer more than a batch, so the limit on the first read comes from the device
    // and not from the space offered.
    LeituraComBuffers leitura(lote + 1);
    ASSERT_EQ(tun.read(leitura.vistas, leitura.tamanhos, folga).value(), lote);
    for (std::size_t i = 0; i < lote; ++i) {
        ASSERT_EQ(leitura.tamanhos[i], static_cast<std::size_t>(mtu)) << i;
        EXPECT_EQ(leitura.buffers[i][folga], std::byte(static_cast<std::uint8_t>(i))) << i;
        // The last byte shows that the packet came whole. It does not depend on the index in the
        // first byte; for 1420 bytes it is (1419 * 7 + 3) mod 256 = 208.
        EXPECT_EQ(leitura.buffers[i][folga + static_cast<std::size_t>(mtu) - 1],
                  padrao(static_cast<std::size_t>(mtu), 0).back())
            << i;
    }
    ASSERT_EQ(tun.read(leitura.vistas, leitura.tamanhos, folga).value(), 1u);
    EXPECT_EQ(leitura.tamanhos[0], static_cast<std::size_t>(mtu));

    // The queue's record holds injections only, so an empty one shows that reading put nothing
    // into the stack.
    EXPECT_TRUE(fila->registro().empty());
}

TEST_F(TunMemoriaTest, RelataUmEventoDeInterfaceAtivaEEsperaAteParar) {
    std::stop_source nunca;
    // Takes the single event the device has to report; the calls below must therefore block.
    EXPECT_EQ(tun.next_event(nunca.get_token()), wg::TunEvent::up);

    enum class Como { pararLeitor, fecharDispositivo };
    // Stopping the reader comes first because it leaves the device open for the second case,
    // whereas a close is final.
    for (const Como como : {Como::pararLeitor, Como::fecharDispositivo}) {
        SCOPED_TRACE(static_cast<int>(como));
        // Starts with a value next_event is not expected to return, so the empty result checked at
        // the end must come from the call.
        std::optional<wg::TunEvent> evento = wg::TunEvent::mtu_update;
        {
            std::promise<testkit::ThreadRef> quem;
            // The jthread passes in its own stop token, which is the one request_stop triggers in
            // the first case. In the second, the device's close alone must end the wait.
            std::jthread leitor([&](std::stop_token stop) {
                quem.set_value(testkit::this_thread());
                evento = tun.next_event(stop);
            });
            ASSERT_TRUE(testkit::wait_until_blocked(quem.get_future().get()));
            if (como == Como::pararLeitor) {
                leitor.request_stop();
            } else {
                tun.close();
            }
        }
        EXPECT_EQ(evento, std::nullopt);
    }
}

// With the real stack behind the device: an echo request written by the
// engine is answered by the stack, and the answer comes back through read().
class TunMemoriaComPilha : public ::testing::Test {
  protected:
    // The interface must exist before it can be given an address and become the default route. The
    // stack can accept and answer the echo requests only after these steps.
    void SetUp() override {
        ASSERT_TRUE(pilha->create_nic(1, fila).has_value());
        ASSERT_TRUE(pilha->add_address(1, enderecoPilha).has_value());
        pilha->set_default_route(1);
    }
    void TearDown() override { tun.close(); }

    // Writes the value in network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
    static void gravar16(Bytes& b, std::size_t i, std::uint16_t v) {
        b[i] = std::byte(static_cast<std::uint8_t>(v >> 8));
        b[i + 1] = std::byte(static_cast<std::uint8_t>(v & 0xff));
    }

    /// An echo request from 10.9.0.1 to the stack, after `folga` bytes of headroom.
    static Bytes pedidoEco(std::size_t carga) {
        // 20 bytes of IPv4 header, 8 of ICMP header and the payload. A payload of 100 gives a
        // packet of 128 bytes, which is also the total length written at offset 2.
        Bytes pacote(20 + 8 + carga);
        // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
        pacote[0] = std::byte{0x45};
        gravar16(pacote, 2, static_cast<std::uint16_t>(pacote.size()));
        // A time to live of 64, followed by protocol number 1 for ICMP.
        pacote[8] = std::byte{64};
        pacote[9] = std::byte{1};
        const std::uint8_t enderecos[] = {10, 9, 0, 1, 10, 9, 0, 2};
        for (std::size_t i = 0; i < 8; ++i) pacote[12 + i] = std::byte{enderecos[i]};
        // The header checksum comes after the other header fields, and its own two bytes must
        // still be zero while it is computed.
        gravar16(pacote, 10, testkit::internet_checksum(std::span(pacote).first(20)));
        // ICMP type 8 is an echo request; the code byte after it stays 0.
        pacote[20] = std::byte{8};
        gravar16(pacote, 24, 0x1234);
        gravar16(pacote, 26, 1);
        for (std::size_t i = 0; i < carga; ++i)
            pacote[28 + i] = std::byte(static_cast<std::uint8_t>(i));
        // This checksum covers the ICMP header and the payload, so it must be computed after the
        // identifier, the sequence number and the data are in place.
        gravar16(pacote, 22, testkit::internet_checksum(std::span(pacote).subspan(20)));
        Bytes buffer(folga + pacote.size());
        std::copy(pacote.begin(), pacote.end(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(folga));
        return buffer;
    }

    // Must equal the destination address in pedidoEco, or the stack would not take the requests as
    // its own.
    static constexpr tcpip::Ipv4Address enderecoPilha{.bytes = {10, 9, 0, 2}};
    // As the program makes it: with the engine's room around every packet.
    std::shared_ptr<tcpip::LinkQueue> fila =
        tcpip::LinkQueue::create(512, 1420, {.head = wg::kTunHeadroom, .tail = wg::kTunTailroom});
    std::unique_ptr<tcpip::Stack> pilha = tcpip::Stack::create();
    std::stop_source contexto;
    TunMemoria tun{fila, contexto};
};

TEST_F(TunMemoriaComPilha, PedidoDeEcoEscritoVoltaComoRespostaInteira) {
    const Bytes pedido = pedidoEco(100);
    const std::span<const std::byte> lote[] = {pedido};
    ASSERT_EQ(tun.write(lote, folga).value(), 1u);

    // The reply was queued before write() returned.
    LeituraComBuffers leitura(8);
    const auto lidos = tun.read(leitura.vistas, leitura.tamanhos, folga);
    ASSERT_TRUE(lidos.has_value());
    ASSERT_EQ(*lidos, 1u);
    // An echo reply is as long as its request, here 128 bytes without the headroom.
    ASSERT_EQ(leitura.tamanhos[0], pedido.size() - folga);
    const auto resposta = std::span(leitura.buffers[0]).subspan(folga, leitura.tamanhos[0]);
    EXPECT_EQ(resposta[20], std::byte{0}) << "echo reply";
    // The reply's source address, bytes 12 to 15, must be the request's destination address, bytes
    // 16 to 19.
    EXPECT_TRUE(
        std::equal(resposta.begin() + 12, resposta.begin() + 16, pedido.begin() + folga + 16))
        << "sent back to the requester";
    // The comparison starts at byte 24 because the type and the checksum before it differ between
    // request and reply.
    EXPECT_TRUE(std::equal(resposta.begin() + 24, resposta.end(), pedido.begin() + folga + 24))
        << "identifier, sequence and data kept";
}

TEST_F(TunMemoriaComPilha, RespostaMaiorQueOEspacoECortadaAEle) {
    const Bytes pedido = pedidoEco(1000);
    const std::span<const std::byte> lote[] = {pedido};
    ASSERT_EQ(tun.write(lote, folga).value(), 1u);

    // The reply is 1028 bytes long and only 300 fit after the headroom, so the read reports 300,
    // the length copied, and not the packet's full length.
    Bytes pequeno(folga + 300);
    const std::span<std::byte> vistas[] = {pequeno};
    std::size_t tamanhos[1] = {};
    const auto lidos = tun.read(vistas, tamanhos, folga);
    ASSERT_TRUE(lidos.has_value());
    ASSERT_EQ(*lidos, 1u);
    EXPECT_EQ(tamanhos[0], 300u);
    EXPECT_EQ(pequeno[folga + 20], std::byte{0}) << "the start of the echo reply";
}

// With room around every packet the engine borrows the stack's own buffer:
// the reply lies whole after the head room, the room on both sides is the
// engine's to write, and once the device is closed waiting ends like reading.
TEST_F(TunMemoriaComPilha, EmprestaOPacoteDaPilhaComOEspacoDoMotor) {
    ASSERT_TRUE(tun.lends());
    std::array<std::span<std::byte>, 4> emprestados;
    std::array<std::size_t, 4> tamanhos{};
    EXPECT_EQ(tun.lend(emprestados, tamanhos).value(), 0u) << "nothing waits: no waiting either";

    const Bytes pedido = pedidoEco(1000);
    const std::span<const std::byte> lote[] = {pedido};
    ASSERT_EQ(tun.write(lote, folga).value(), 1u);
    // The reply is already queued, so this wait returns without blocking.
    ASSERT_TRUE(tun.wait_lendable().has_value());
    const auto lidos = tun.lend(emprestados, tamanhos);
    ASSERT_TRUE(lidos.has_value());
    ASSERT_EQ(*lidos, 1u);
    ASSERT_EQ(tamanhos[0], pedido.size() - folga);
    // The borrowed span covers the room on both sides as well, while the reported size is the
    // packet's alone, here 1028 bytes.
    ASSERT_EQ(emprestados[0].size(), wg::kTunHeadroom + tamanhos[0] + wg::kTunTailroom);
    const auto resposta = emprestados[0].subspan(wg::kTunHeadroom, tamanhos[0]);
    EXPECT_EQ(resposta[20], std::byte{0}) << "echo reply";
    EXPECT_TRUE(std::equal(resposta.begin() + 24, resposta.end(), pedido.begin() + folga + 24))
        << "identifier, sequence and data kept";
    // Overwrites the whole loan, both rooms included, as an engine working in place might. The
    // view of the reply shares these bytes, so its checks have to come first.
    std::fill(emprestados[0].begin(), emprestados[0].end(), std::byte{0xee});
    // Ends the loan: the borrowed spans belong to the stack again and must not be used after this
    // call.
    tun.give_back();

    ASSERT_TRUE(tun.close().has_value());
    const auto depois = tun.wait_lendable();
    ASSERT_FALSE(depois.has_value());
    EXPECT_EQ(depois.error().kind, wg::Error::Kind::closed);
    EXPECT_EQ(depois.error().text, "file already closed");
}

// Some room is not enough for lending: a queue with 16 bytes before and 8 after each packet is
// refused just like one with none, and the engine has to read by copying.
TEST(TunMemoriaEmprestimo, FilaSemOEspacoDoMotorELidaPorCopia) {
    for (const tcpip::LinkQueue::Room espaco :
         {tcpip::LinkQueue::Room{}, tcpip::LinkQueue::Room{.head = 16, .tail = 8}}) {
        std::stop_source ctx;
        TunMemoria dispositivo(tcpip::LinkQueue::create(512, 1420, espaco), ctx);
        EXPECT_FALSE(dispositivo.lends()) << espaco.head << "/" << espaco.tail;
    }
}

}  // namespace
}  // namespace quro
