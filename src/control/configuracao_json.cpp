#include <array>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "control/configuracao.hpp"
#include "control/dobra_caixa.hpp"
#include "control/json_saneado.hpp"
#include "control/texto_secreto.hpp"

// The line carries the private key, and the reader copies what it reads into
// two buffers of its own that grow as they fill: the text of the current
// string (its string type, below) and the raw bytes of the current token,
// kept for its fault messages (a vector of the input's byte type). Both must
// be zeroed when given back. The byte type is therefore one of this file's
// own, whose vector storage is the wiping allocator's.
namespace quro {
enum class ByteDaLinha : unsigned char {};
}  // namespace quro

template <>
struct std::char_traits<quro::ByteDaLinha> {
    using char_type = quro::ByteDaLinha;
    using int_type = int;

    static constexpr int_type eof() noexcept { return -1; }
    static constexpr int_type to_int_type(char_type c) noexcept {
        return static_cast<unsigned char>(c);
    }
    static constexpr char_type to_char_type(int_type i) noexcept {
        return static_cast<char_type>(static_cast<unsigned char>(i));
    }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
};

template <>
class std::allocator<quro::ByteDaLinha> {
  public:
    using value_type = quro::ByteDaLinha;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    allocator() noexcept = default;
    template <class U>
    allocator(const allocator<U>&) noexcept {}

    value_type* allocate(std::size_t n) { return wg::WipingAllocator<value_type>{}.allocate(n); }
    void deallocate(value_type* bloco, std::size_t n) noexcept {
        wg::WipingAllocator<value_type>{}.deallocate(bloco, n);
    }

    friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace quro {
namespace {

/// The reader keeps each string it reads in a text of this type, growing it
/// byte by byte.
using Json = nlohmann::basic_json<std::map, std::vector, TextoApagado>;

/// Hands the prepared line to the reader byte by byte.
class EntradaDaLinha {
  public:
    using char_type = ByteDaLinha;

    explicit EntradaDaLinha(std::string_view texto) : texto_(texto) {}

    std::char_traits<char_type>::int_type get_character() {
        if (posicao_ == texto_.size()) return std::char_traits<char_type>::eof();
        return static_cast<unsigned char>(texto_[posicao_++]);
    }

  private:
    std::string_view texto_;
    std::size_t posicao_ = 0;
};

/// Deepest nesting of arrays and objects accepted in the line.
constexpr std::size_t kProfundidadeMaxima = 10000;

enum class Campo {
    nenhum,
    chave_privada,
    endereco,
    peer,
    encaminhar,
    chave_publica,
    endpoint,
    allowed_ips,
    persistent_keepalive,
};

enum class Tipo { texto, lista, objeto, inteiro, ignorado };

struct DescricaoCampo {
    std::string_view chave;
    Campo campo;
    Tipo tipo;
};

constexpr std::array<DescricaoCampo, 4> kCamposRaiz = {{
    {"chave_privada", Campo::chave_privada, Tipo::texto},
    {"endereco", Campo::endereco, Tipo::texto},
    {"peer", Campo::peer, Tipo::objeto},
    {"encaminhar", Campo::encaminhar, Tipo::lista},
}};

constexpr std::array<DescricaoCampo, 4> kCamposPeer = {{
    {"chave_publica", Campo::chave_publica, Tipo::texto},
    {"endpoint", Campo::endpoint, Tipo::texto},
    {"allowed_ips", Campo::allowed_ips, Tipo::lista},
    {"persistent_keepalive", Campo::persistent_keepalive, Tipo::inteiro},
}};

constexpr DescricaoCampo kCampoIgnorado = {"", Campo::nenhum, Tipo::ignorado};

template <std::size_t N>
DescricaoCampo procurarCampo(const std::array<DescricaoCampo, N>& campos, std::string_view chave) {
    for (const DescricaoCampo& d : campos) {
        if (d.chave == chave) return d;
    }
    for (const DescricaoCampo& d : campos) {
        if (iguaisSemCaixa(d.chave, chave)) return d;
    }
    return kCampoIgnorado;
}

std::string_view nomeTipo(Tipo tipo) {
    switch (tipo) {
        case Tipo::texto:
            return "texto";
        case Tipo::lista:
            return "lista de textos";
        case Tipo::objeto:
            return "objeto";
        case Tipo::inteiro:
            return "inteiro de 64 bits";
        case Tipo::ignorado:
            break;
    }
    return "";
}

/// Maps the reader's events onto the record. A value of the wrong type is
/// remembered and reading goes on, so a syntax fault later in the line still
/// takes precedence, as with any reader that checks the whole text first.
class LeitorConfiguracao final : public nlohmann::json_sax<Json> {
  public:
    explicit LeitorConfiguracao(configuracao& destino) : destino_(destino) {}

    std::optional<std::string>& erroDeSintaxe() { return erroSintaxe_; }
    std::optional<std::string>& erroDeTipo() { return erroTipo_; }

    bool null() override {
        if (quadros_.empty()) return true;
        if (topo() == Quadro::lista) {
            listaAtual_->emplace_back();
        } else if (topo() != Quadro::ignorar && pendente_.tipo == Tipo::lista) {
            listaDe(pendente_.campo)->clear();
        }
        return true;
    }

    bool boolean(bool) override { return valorSimples("booleano"); }

    bool number_integer(number_integer_t valor) override { return inteiro(valor); }

    bool number_unsigned(number_unsigned_t valor) override {
        if (valor > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return numeroInvalido("fora do intervalo de 64 bits");
        }
        return inteiro(static_cast<std::int64_t>(valor));
    }

    bool number_float(number_float_t, const string_t&) override {
        return numeroInvalido("com fração ou expoente");
    }

    bool string(string_t& valor) override {
        if (quadros_.empty()) return tipoErrado("texto", "objeto");
        if (topo() == Quadro::lista) {
            listaAtual_->emplace_back(valor);
            return true;
        }
        if (topo() == Quadro::ignorar) return true;
        if (pendente_.tipo == Tipo::texto) {
            // An earlier value of a repeated key is zeroed before its room is
            // reused or given back.
            std::string& destino = *textoDe(pendente_.campo);
            apagarTexto(destino);
            destino.assign(valor);
            return true;
        }
        return valorSimples("texto");
    }

    bool binary(binary_t&) override { return true; }

    bool start_object(std::size_t) override {
        if (quadros_.size() >= kProfundidadeMaxima) return profundidadeExcedida();
        if (quadros_.empty()) {
            quadros_.push_back(Quadro::raiz);
        } else if (topo() == Quadro::raiz && pendente_.campo == Campo::peer) {
            quadros_.push_back(Quadro::peer);
        } else {
            if (topo() == Quadro::lista) {
                tipoErrado("objeto", "texto");
            } else if (topo() != Quadro::ignorar) {
                valorSimples("objeto");
            }
            quadros_.push_back(Quadro::ignorar);
        }
        return true;
    }

    bool key(string_t& chave) override {
        if (topo() == Quadro::raiz) {
            pendente_ = procurarCampo(kCamposRaiz, chave);
        } else if (topo() == Quadro::peer) {
            pendente_ = procurarCampo(kCamposPeer, chave);
        }
        return true;
    }

    bool end_object() override {
        quadros_.pop_back();
        pendente_ = kCampoIgnorado;
        return true;
    }

    bool start_array(std::size_t) override {
        if (quadros_.size() >= kProfundidadeMaxima) return profundidadeExcedida();
        if (quadros_.empty()) {
            tipoErrado("lista", "objeto");
        } else if (topo() == Quadro::raiz || topo() == Quadro::peer) {
            if (pendente_.tipo == Tipo::lista) {
                listaAtual_ = listaDe(pendente_.campo);
                listaAtual_->clear();
                quadros_.push_back(Quadro::lista);
                return true;
            }
            valorSimples("lista");
        } else if (topo() == Quadro::lista) {
            tipoErrado("lista", "texto");
        }
        quadros_.push_back(Quadro::ignorar);
        return true;
    }

    bool end_array() override {
        quadros_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& erro) override {
        erroSintaxe_ = semPrefixo(erro.what());
        return false;
    }

  private:
    enum class Quadro { raiz, peer, lista, ignorar };

    Quadro topo() const { return quadros_.back(); }

    /// The reader's fault text keeps its position and kind only:
    /// "[json.exception.parse_error.101] parse error at line 1, column 9:
    /// syntax error ... - invalid string: ...; last read: '<text>'" loses its
    /// identifier and everything from the excerpt on, because the excerpt
    /// can hold the private key and parents log these messages.
    static std::string semPrefixo(std::string_view texto) {
        if (texto.starts_with('[')) {
            std::size_t fim = texto.find("] ");
            if (fim != std::string_view::npos) texto.remove_prefix(fim + 2);
        }
        if (std::size_t trecho = texto.find("; last read: "); trecho != std::string_view::npos) {
            texto = texto.substr(0, trecho);
        }
        return std::string(texto);
    }

    bool profundidadeExcedida() {
        erroSintaxe_ = "profundidade máxima de aninhamento excedida";
        return false;
    }

    bool tipoErrado(std::string_view recebido, std::string_view esperado) {
        if (!erroTipo_) {
            erroTipo_ = "valor do tipo ";
            erroTipo_->append(recebido).append(" onde se espera ").append(esperado);
        }
        return true;
    }

    /// A value of kind `recebido` for the pending field (or as a list item).
    bool valorSimples(std::string_view recebido) {
        if (quadros_.empty()) return tipoErrado(recebido, "objeto");
        if (topo() == Quadro::lista) return tipoErrado(recebido, "texto");
        if (topo() == Quadro::ignorar || pendente_.tipo == Tipo::ignorado) return true;
        if (!erroTipo_) {
            erroTipo_ = "valor do tipo ";
            erroTipo_->append(recebido)
                .append(" no campo \"")
                .append(pendente_.chave)
                .append("\", que espera ")
                .append(nomeTipo(pendente_.tipo));
        }
        return true;
    }

    bool inteiro(std::int64_t valor) {
        if (!quadros_.empty() && topo() != Quadro::lista && topo() != Quadro::ignorar &&
            pendente_.tipo == Tipo::inteiro) {
            destino_.Peer.PersistentKeepalive = valor;
            return true;
        }
        return valorSimples("número");
    }

    /// A fraction, an exponent or a number beyond the 64-bit range. Fault
    /// texts name the kind of value, never the value: it may be a secret
    /// typed into the wrong field.
    bool numeroInvalido(std::string_view forma) {
        if (!quadros_.empty() && topo() != Quadro::lista && topo() != Quadro::ignorar &&
            pendente_.tipo == Tipo::inteiro) {
            if (!erroTipo_) {
                erroTipo_ = "número ";
                erroTipo_->append(forma).append(
                    " no campo \"persistent_keepalive\", que espera inteiro de 64 bits");
            }
            return true;
        }
        return valorSimples("número");
    }

    std::string* textoDe(Campo campo) {
        switch (campo) {
            case Campo::chave_privada:
                return &destino_.ChavePrivada;
            case Campo::endereco:
                return &destino_.Endereco;
            case Campo::chave_publica:
                return &destino_.Peer.ChavePublica;
            case Campo::endpoint:
                return &destino_.Peer.Endpoint;
            default:
                return nullptr;
        }
    }

    std::vector<std::string>* listaDe(Campo campo) {
        return campo == Campo::encaminhar ? &destino_.Encaminhar : &destino_.Peer.AllowedIPs;
    }

    configuracao& destino_;
    std::vector<Quadro> quadros_;
    DescricaoCampo pendente_ = kCampoIgnorado;
    std::vector<std::string>* listaAtual_ = nullptr;
    std::optional<std::string> erroSintaxe_;
    std::optional<std::string> erroTipo_;
};

constexpr std::string_view kMarcaOrdemBytes = "\xEF\xBB\xBF";

}  // namespace

std::expected<configuracao, std::string> decodificarConfiguracao(std::string_view linha) {
    // The reader skips a leading byte-order mark; JSON text does not allow one.
    if (linha.starts_with(kMarcaOrdemBytes)) {
        return std::unexpected("caractere inválido no início do valor JSON: U+FEFF");
    }
    configuracao resultado;
    LeitorConfiguracao leitor(resultado);
    const TextoApagado saneada = sanearJson(linha);
    bool lido = nlohmann::detail::parser<Json, EntradaDaLinha>(EntradaDaLinha(saneada))
                    .sax_parse(&leitor, true);
    if (!lido || leitor.erroDeSintaxe()) {
        apagarTexto(resultado.ChavePrivada);
        return std::unexpected(leitor.erroDeSintaxe().value_or("JSON malformado"));
    }
    if (leitor.erroDeTipo()) {
        apagarTexto(resultado.ChavePrivada);
        return std::unexpected(std::move(*leitor.erroDeTipo()));
    }
    return resultado;
}

}  // namespace quro
