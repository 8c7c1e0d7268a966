// The configuration line and the engine's configuration text carry the
// private key: every block the program gives back while reading and decoding
// them must no longer hold any piece of it. This test binary replaces the
// global allocation functions so each block given back can be searched for
// every run of 12 characters of the key's base64 and hexadecimal texts. Each
// block is handed out zeroed, so what a freed block holds was written while
// it was in use, never left by whatever used its memory before (the test's
// own texts, built before the probe starts, included).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "control/chave_hex.hpp"
#include "control/configuracao.hpp"
#include "control/configuracao_verificada.hpp"
#include "control/leitor_linhas.hpp"
#include "control/texto_secreto.hpp"
#include "tunnel/configuracao_motor.hpp"

namespace {

struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) Cabecalho {
    std::size_t tamanho;
};

/// A piece of a secret this short in a freed block is already a leak.
constexpr std::size_t kPedaco = 12;
constexpr std::size_t kMaxPedacos = 128;

std::array<std::string_view, kMaxPedacos> pedacos;
std::atomic<std::size_t> quantosPedacos{0};
std::atomic<int> blocosComSegredo{0};
std::atomic<std::size_t> tamanhoDoPrimeiro{0};

void* reservar(std::size_t tamanho) {
    void* bruto = std::malloc(tamanho + sizeof(Cabecalho));
    if (bruto == nullptr) throw std::bad_alloc();
    auto* cabecalho = static_cast<Cabecalho*>(bruto);
    cabecalho->tamanho = tamanho;
    std::memset(cabecalho + 1, 0, tamanho);
    return cabecalho + 1;
}

void devolver(void* bloco) noexcept {
    if (bloco == nullptr) return;
    auto* cabecalho = static_cast<Cabecalho*>(bloco) - 1;
    const std::string_view bytes(static_cast<const char*>(bloco), cabecalho->tamanho);
    const std::size_t n = quantosPedacos.load();
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes.find(pedacos[i]) != std::string_view::npos) {
            if (blocosComSegredo++ == 0) tamanhoDoPrimeiro = cabecalho->tamanho;
            break;
        }
    }
    std::free(cabecalho);
}

}  // namespace

void* operator new(std::size_t tamanho) {
    return reservar(tamanho);
}
void* operator new[](std::size_t tamanho) {
    return reservar(tamanho);
}
void* operator new(std::size_t tamanho, const std::nothrow_t&) noexcept {
    try {
        return reservar(tamanho);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t tamanho, const std::nothrow_t& marca) noexcept {
    return operator new(tamanho, marca);
}
void operator delete(void* bloco) noexcept {
    devolver(bloco);
}
void operator delete[](void* bloco) noexcept {
    devolver(bloco);
}
void operator delete(void* bloco, std::size_t) noexcept {
    devolver(bloco);
}
void operator delete[](void* bloco, std::size_t) noexcept {
    devolver(bloco);
}
void operator delete(void* bloco, const std::nothrow_t&) noexcept {
    devolver(bloco);
}
void operator delete[](void* bloco, const std::nothrow_t&) noexcept {
    devolver(bloco);
}

namespace quro {
namespace {

constexpr std::string_view kPrivada = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr std::string_view kPublica = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

/// Watches every freed block for pieces of the private key while alive; says
/// how many blocks held one. The texts it watches are its own, kept apart
/// from anything the code under test allocates.
class Sonda {
  public:
    Sonda() {
        auto hex = chaveHex(kPrivada);
        if (hex) hex_ = std::move(*hex);
        for (std::string_view texto : {kPrivada, std::string_view(hex_)}) {
            for (std::size_t i = 0; i + kPedaco <= texto.size(); i += kPedaco / 2) {
                pedacos[n_++] = texto.substr(i, kPedaco);
            }
        }
        blocosComSegredo = 0;
        quantosPedacos = n_;
    }
    ~Sonda() { quantosPedacos = 0; }
    Sonda(const Sonda&) = delete;
    Sonda& operator=(const Sonda&) = delete;

    std::string_view hex() const { return hex_; }

    /// Blocks freed with a piece of the key so far; stops watching.
    int parar() {
        quantosPedacos = 0;
        return blocosComSegredo.exchange(0);
    }

  private:
    std::string hex_;
    std::size_t n_ = 0;
};

std::string descricaoDoPrimeiro() {
    return "o primeiro com " + std::to_string(tamanhoDoPrimeiro.load()) + " bytes";
}

/// Keeps the compiler from leaving out a text nobody reads.
void usar(const std::string& texto) {
    asm volatile("" : : "r"(texto.data()) : "memory");
}

TEST(SegredoNaMemoriaLiberada, ASondaVeUmaCopiaComum) {
    Sonda sonda;
    {
        std::string base64(kPrivada.substr(20, kPedaco + 6));
        usar(base64);
    }
    {
        std::string hex(sonda.hex().substr(40, kPedaco + 6));
        usar(hex);
    }
    EXPECT_EQ(sonda.parar(), 2);
}

std::string entradas(std::string_view prefixo, int quantas) {
    std::string lista;
    for (int i = 0; i < quantas; ++i) {
        if (i > 0) lista += ',';
        lista.append("\"").append(prefixo).append(std::to_string(i)).append("\"");
    }
    return lista;
}

struct Linha {
    std::string nome;
    std::string texto;

    friend void PrintTo(const Linha& linha, std::ostream* saida) { *saida << linha.nome; }
};

std::vector<Linha> linhas() {
    const std::string chave = "\"chave_privada\":\"" + std::string(kPrivada) + "\"";
    const std::string peer = "\"peer\":{\"chave_publica\":\"" + std::string(kPublica) +
                             "\",\"endpoint\":\"198.18.0.1:51820\",\"allowed_ips\":[\"10.8.0.0/"
                             "24\"],\"persistent_keepalive\":25}";
    const std::string endereco = "\"endereco\":\"10.8.0.2/32\"";
    const std::string encaminhar = "\"encaminhar\":[\"10.8.0.1:80\",\"10.8.0.1:5432\"]";
    return {
        {"so_a_chave", "{" + chave + "}\n"},
        {"chave_primeiro", "{" + chave + "," + endereco + "," + peer + "," + encaminhar + "}\n"},
        {"chave_no_meio", "{" + endereco + "," + peer + "," + chave + "," + encaminhar + "}\n"},
        {"chave_por_ultimo", "{" + endereco + "," + peer + "," + encaminhar + "," + chave + "}\n"},
        {"chave_repetida",
         "{" + chave + ",\"CHAVE_PRIVADA\":\"" + std::string(kPrivada) + "\"," + endereco + "}"},
        {"espacos_em_volta", "   \t{ " + chave + " , " + endereco + " }   \r\n"},
        {"linha_longa_chave_por_ultimo", "{\"encaminhar\":[" + entradas("10.8.0.1:", 400) +
                                             "],\"x\":\"" + std::string(3000, 'y') + "\"," + chave +
                                             "}\n"},
        {"utf8_invalido_depois_da_chave",
         "{" + chave + ",\"nome\":\"" + std::string(40, '\xff') + "\"," + endereco + "}\n"},
        {"escape_na_chave", "{\"chave_privada\":\"\\u0079" + std::string(kPrivada.substr(1)) +
                                "\"," + endereco + "}\n"},
        {"erro_de_tipo_depois_da_chave", "{" + chave + ",\"endereco\":1}\n"},
        {"erro_de_sintaxe_depois_da_chave", "{" + chave + "," + endereco + ",}\n"},
    };
}

class DecodificarSemDeixarCopia : public testing::TestWithParam<Linha> {};

TEST_P(DecodificarSemDeixarCopia, NenhumBlocoLiberadoGuardaAChave) {
    Sonda sonda;
    {
        auto resultado = decodificarConfiguracao(GetParam().texto);
        if (resultado) apagarTexto(resultado->ChavePrivada);
    }
    {
        auto verificada = verificarConfiguracao(GetParam().texto);
        if (verificada) {
            EXPECT_EQ(verificada->chavePrivadaHex.ver(), sonda.hex());
        }
    }
    EXPECT_EQ(sonda.parar(), 0) << descricaoDoPrimeiro();
}

INSTANTIATE_TEST_SUITE_P(Linhas, DecodificarSemDeixarCopia, testing::ValuesIn(linhas()),
                         [](const testing::TestParamInfo<Linha>& caso) { return caso.param.nome; });

/// Standard input as a pipe may hand the line over a few bytes at a time.
class FonteEmPedacos final : public FonteEntrada {
  public:
    FonteEmPedacos(std::string_view texto, std::size_t passo) : texto_(texto), passo_(passo) {}

    std::expected<std::size_t, std::string> ler(std::span<char> destino) override {
        const std::size_t n = std::min({passo_, texto_.size(), destino.size()});
        std::copy_n(texto_.data(), n, destino.data());
        texto_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view texto_;
    std::size_t passo_;
};

struct Leitura {
    std::string nome;
    std::string linha;
    std::size_t passo;

    friend void PrintTo(const Leitura& leitura, std::ostream* saida) { *saida << leitura.nome; }
};

std::vector<Leitura> leituras() {
    const std::string chavePrimeiro = linhas()[1].texto;
    const std::string longa = "{\"chave_privada\":\"" + std::string(kPrivada) + "\",\"x\":\"" +
                              std::string(2 * LeitorLinhas::kTamanhoBuffer, 'y') + "\"}\n";
    return {
        {"um_byte_por_leitura", chavePrimeiro, 1},
        {"sete_bytes_por_leitura", linhas()[2].texto, 7},
        {"linha_maior_que_o_buffer", longa, 1000},
    };
}

class LerLinhaSemDeixarCopia : public testing::TestWithParam<Leitura> {};

/// The line is read, checked and wiped as the program does with the first
/// line of its standard input.
TEST_P(LerLinhaSemDeixarCopia, NenhumBlocoLiberadoGuardaAChave) {
    const std::string entrada = GetParam().linha + "sair\n";
    FonteEmPedacos fonte(entrada, GetParam().passo);
    Sonda sonda;
    {
        LeitorLinhas leitor(fonte);
        LinhaLida lida = leitor.lerLinha();
        ASSERT_FALSE(lida.erro);
        EXPECT_TRUE(lida.linha == GetParam().linha);
        auto verificada = verificarConfiguracao(lida.linha);
        apagarTexto(lida.linha);
        EXPECT_TRUE(leitor.lerLinha().linha == "sair\n");
    }
    EXPECT_EQ(sonda.parar(), 0) << descricaoDoPrimeiro();
}

INSTANTIATE_TEST_SUITE_P(Pedacos, LerLinhaSemDeixarCopia, testing::ValuesIn(leituras()),
                         [](const testing::TestParamInfo<Leitura>& caso) {
                             return caso.param.nome;
                         });

/// The engine's configuration text is built, applied and wiped by its user,
/// as the tunnel does.
TEST(SegredoNaMemoriaLiberada, TextoDoMotorNaoDeixaCopia) {
    auto verificada = verificarConfiguracao(linhas()[1].texto);
    ASSERT_TRUE(verificada.has_value());
    std::vector<std::string> muitos;
    for (int i = 0; i < 300; ++i) muitos.push_back("10." + std::to_string(i % 256) + ".0.0/16");
    const std::string publica(64, 'b');
    const std::vector<std::string>& poucos = verificada->registro.Peer.AllowedIPs;
    const std::vector<std::string>& trezentos = muitos;
    for (const std::vector<std::string>* allowed : {&poucos, &trezentos}) {
        Sonda sonda;
        {
            auto texto = comporConfiguracaoMotor(
                {verificada->chavePrivadaHex.ver(), publica, "198.18.0.1:51820", 25, allowed});
            ASSERT_TRUE(texto.has_value());
            EXPECT_NE(texto->find(sonda.hex()), std::string::npos);
            apagarTexto(*texto);
        }
        EXPECT_EQ(sonda.parar(), 0) << allowed->size() << " allowed_ips; " << descricaoDoPrimeiro();
    }
}

}  // namespace
}  // namespace quro
