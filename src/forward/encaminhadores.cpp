#include "forward/encaminhadores.hpp"

#include "control/escapar.hpp"
#include "forward/destino.hpp"

namespace quro {

Encaminhadores::Encaminhadores(Chave, tcpip::Stack& pilha, std::stop_token contexto,
                               EnvioDireto envio)
    : trabalho_(asio::make_work_guard(laco_)),
      contexto_(std::move(contexto)),
      recursos_(pilha, std::move(envio)),
      executor_([this] { laco_.run(); }) {
    pararDiscagens_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        contexto_, [this] { recursos_.discagens.request_stop(); });
}

Encaminhadores::~Encaminhadores() {
    fechamentos_.clear();
    pararDiscagens_.reset();
    recursos_.discagens.request_stop();
    asio::post(laco_, [this] {
        for (auto& ouvinte : ouvintes_) {
            asio::error_code ignorado;
            ouvinte->close(ignorado);
        }
        recursos_.encerrarTodos();
    });
    // The loop ends by itself once every relay and accept loop has finished.
    trabalho_.reset();
    if (executor_.joinable()) executor_.join();
}

std::expected<std::unique_ptr<Encaminhadores>, Falha> Encaminhadores::iniciar(
    tcpip::Stack& pilha, const std::vector<std::string>& encaminhar, std::stop_token contexto,
    EnvioDireto envio) {
    auto encaminhadores =
        std::make_unique<Encaminhadores>(Chave{}, pilha, std::move(contexto), std::move(envio));
    for (const auto& entrada : encaminhar) {
        if (auto falha = encaminhadores->abrir(entrada)) return std::unexpected(std::move(*falha));
    }
    return encaminhadores;
}

std::optional<Falha> Encaminhadores::abrir(const std::string& entrada) {
    const auto destino = analisarDestino(entrada);
    if (!destino) return Falha{"destino inválido", citar(entrada)};

    auto ouvinte = std::make_unique<asio::ip::tcp::acceptor>(laco_);
    const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    asio::error_code erro;
    ouvinte->open(local.protocol(), erro);
    if (!erro) ouvinte->bind(local, erro);
    if (!erro) ouvinte->listen(asio::socket_base::max_listen_connections, erro);
    std::uint16_t porta = 0;
    if (!erro) porta = ouvinte->local_endpoint(erro).port();
    if (erro) return Falha{"porta local", erro.message()};

    portas_[entrada] = porta;
    auto& aberto = *ouvintes_.emplace_back(std::move(ouvinte));
    fechamentos_.push_back(fecharAoCancelar(aberto, contexto_));
    asio::co_spawn(laco_, encaminhar(aberto, *destino, recursos_, contexto_), asio::detached);
    return std::nullopt;
}

}  // namespace quro
