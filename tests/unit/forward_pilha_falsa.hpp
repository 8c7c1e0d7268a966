#pragma once

// A stand-in for the stack and its connections, for the forwarder tests: the
// test plays the destination (sends, ends its stream, fails the connection)
// and sees what the relay did (bytes received, write half-close, close with
// unread data). Readiness handlers run on whichever thread changes the state,
// as the real stack may do.

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tcpip/stack.hpp"
#include "tcpip/tcp_connection.hpp"

namespace quro::teste {

using namespace std::chrono_literals;

/// Generous bound for every wait; a healthy run never gets near it.
inline constexpr auto kEsperaMaxima = 30s;

class ConexaoFalsa : public tcpip::TcpConnection {
  public:
    explicit ConexaoFalsa(tcpip::FullAddress remoto) : remoto_(remoto) {}

    // --- the destination's side, driven by the test ---

    void enviar(std::string_view dados) {
        mudar([&] { entrada_.insert(entrada_.end(), dados.begin(), dados.end()); });
    }
    /// The destination sends without end: every read finds data.
    void enviarSemFim() {
        mudar([&] { semFim_ = true; });
    }
    void terminar() {
        mudar([&] { fimEntrada_ = true; });
    }
    void falhar(tcpip::Errc erro) {
        mudar([&] { falha_ = erro; });
    }

    /// Waits until the destination has received at least `tamanho` bytes.
    std::string esperarRecebido(std::size_t tamanho) {
        std::unique_lock trava(mutex_);
        mudou_.wait_for(trava, kEsperaMaxima, [&] { return recebido_.size() >= tamanho; });
        return recebido_;
    }
    bool esperarFimEscrita() {
        std::unique_lock trava(mutex_);
        return mudou_.wait_for(trava, kEsperaMaxima, [&] { return fimEscrita_; });
    }
    bool esperarFechada() {
        std::unique_lock trava(mutex_);
        return mudou_.wait_for(trava, kEsperaMaxima, [&] { return fechada_; });
    }
    bool fechouComDadosNaoLidos() {
        std::lock_guard trava(mutex_);
        return fechouComDadosNaoLidos_;
    }
    bool fimEscrita() {
        std::lock_guard trava(mutex_);
        return fimEscrita_;
    }
    bool fechada() {
        std::lock_guard trava(mutex_);
        return fechada_;
    }

    // --- the relay's side ---

    using tcpip::TcpConnection::close;
    using tcpip::TcpConnection::read_with;
    using tcpip::TcpConnection::shutdown_write;
    using tcpip::TcpConnection::write_with;

    std::expected<std::size_t, tcpip::Error> read_with(const ReadSink& sink,
                                                       tcpip::Batch&) override {
        std::lock_guard trava(mutex_);
        if (fechada_) return std::unexpected(tcpip::Error{tcpip::Errc::closed});
        if (semFim_ || !entrada_.empty()) {
            std::byte pedaco[16384];
            const std::size_t n =
                semFim_ ? sizeof pedaco : std::min(sizeof pedaco, entrada_.size());
            for (std::size_t i = 0; i < n; ++i)
                pedaco[i] = semFim_ ? std::byte{'s'} : static_cast<std::byte>(entrada_[i]);
            const std::size_t tomados = std::min(sink(std::span(pedaco, n), {}), n);
            if (!semFim_)
                entrada_.erase(entrada_.begin(),
                               entrada_.begin() + static_cast<std::ptrdiff_t>(tomados));
            if (tomados == 0) return std::unexpected(tcpip::Error{tcpip::Errc::would_block});
            return tomados;
        }
        if (falha_) return std::unexpected(tcpip::Error{*falha_});
        if (fimEntrada_) return 0;
        return std::unexpected(tcpip::Error{tcpip::Errc::would_block});
    }

    std::expected<std::size_t, tcpip::Error> write_with(std::size_t limite, const WriteSink& sink,
                                                        tcpip::Batch&) override {
        std::vector<std::byte> pedaco(std::min<std::size_t>(limite, 16384));
        std::size_t escritos = 0;
        {
            std::lock_guard trava(mutex_);
            if (fechada_ || fimEscrita_) return std::unexpected(tcpip::Error{tcpip::Errc::closed});
            if (falha_) return std::unexpected(tcpip::Error{*falha_});
            escritos = std::min(sink(pedaco, {}), pedaco.size());
            for (std::size_t i = 0; i < escritos; ++i)
                recebido_.push_back(static_cast<char>(pedaco[i]));
        }
        mudou_.notify_all();
        return escritos;
    }

    void wait_readable(ReadyHandler handler) override {
        std::unique_lock trava(mutex_);
        if (legivel()) {
            trava.unlock();
            tcpip::Batch lote;
            handler(lote);
            return;
        }
        leitura_ = std::move(handler);
    }

    void wait_writable(ReadyHandler handler) override {
        // Writes are always taken, so the connection is always writable.
        tcpip::Batch lote;
        handler(lote);
    }

    std::expected<void, tcpip::Error> shutdown_write(tcpip::Batch&) override {
        {
            std::lock_guard trava(mutex_);
            if (fechada_) return std::unexpected(tcpip::Error{tcpip::Errc::closed});
            fimEscrita_ = true;
        }
        mudou_.notify_all();
        return {};
    }

    void close(tcpip::Batch&) override {
        mudar([&] {
            if (fechada_) return;
            fechouComDadosNaoLidos_ = semFim_ || !entrada_.empty();
            fechada_ = true;
        });
    }

    tcpip::FullAddress local_address() const override { return {1, {{10, 9, 0, 2}}, 40000}; }
    tcpip::FullAddress remote_address() const override { return remoto_; }

  private:
    bool legivel() const {
        return fechada_ || semFim_ || !entrada_.empty() || falha_ || fimEntrada_;
    }

    template <typename F>
    void mudar(F&& f) {
        ReadyHandler handler;
        {
            std::lock_guard trava(mutex_);
            f();
            if (legivel()) handler = std::exchange(leitura_, nullptr);
        }
        mudou_.notify_all();
        if (handler) {
            tcpip::Batch lote;
            handler(lote);
        }
    }

    const tcpip::FullAddress remoto_;
    std::mutex mutex_;
    std::condition_variable mudou_;
    std::deque<char> entrada_;
    std::string recebido_;
    bool semFim_ = false;
    bool fimEntrada_ = false;
    std::optional<tcpip::Errc> falha_;
    bool fimEscrita_ = false;
    bool fechada_ = false;
    bool fechouComDadosNaoLidos_ = false;
    ReadyHandler leitura_;
};

/// How the stand-in stack answers dials.
enum class Resposta { conectar, recusar, resetar, expirar, nunca };

class PilhaFalsa : public tcpip::Stack {
  public:
    struct Discagem {
        tcpip::FullAddress destino;
        std::chrono::steady_clock::time_point prazo;  ///< the dial's deadline
    };

    void responder(Resposta resposta) {
        std::lock_guard trava(mutex_);
        resposta_ = resposta;
    }

    /// Waits for the connection made by the next successful dial not yet taken.
    std::shared_ptr<ConexaoFalsa> esperarConexao() {
        std::unique_lock trava(mutex_);
        mudou_.wait_for(trava, kEsperaMaxima, [&] { return !conexoes_.empty(); });
        if (conexoes_.empty()) return nullptr;
        auto conexao = conexoes_.front();
        conexoes_.pop_front();
        return conexao;
    }

    /// Waits until at least `quantas` dials were made; returns them all.
    std::vector<Discagem> esperarDiscagens(std::size_t quantas) {
        std::unique_lock trava(mutex_);
        mudou_.wait_for(trava, kEsperaMaxima, [&] { return discagens_.size() >= quantas; });
        return discagens_;
    }

    /// Gives every dial still waiting the error `erro`.
    void falharPendentes(tcpip::Errc erro) {
        std::vector<DialHandler> pendentes;
        {
            std::lock_guard trava(mutex_);
            for (auto& p : pendentes_) {
                if (p->handler) pendentes.push_back(std::exchange(p->handler, nullptr));
            }
        }
        for (auto& h : pendentes) h(std::unexpected(tcpip::Error{erro}));
    }

    std::size_t pendentes() {
        std::lock_guard trava(mutex_);
        return static_cast<std::size_t>(std::count_if(
            pendentes_.begin(), pendentes_.end(), [](auto& p) { return p->handler != nullptr; }));
    }

    std::expected<void, tcpip::Error> create_nic(tcpip::NicId,
                                                 std::shared_ptr<tcpip::LinkQueue>) override {
        return {};
    }
    std::expected<void, tcpip::Error> add_address(tcpip::NicId, tcpip::Ipv4Address) override {
        return {};
    }
    void set_default_route(tcpip::NicId) override {}
    void notify_path_restored() override {}
    std::expected<std::shared_ptr<tcpip::TcpListener>, tcpip::Error> listen_for_tests(
        tcpip::FullAddress) override {
        return std::unexpected(tcpip::Error{tcpip::Errc::invalid_argument});
    }
    std::size_t connections_for_tests() const override { return 0; }
    std::size_t buffer_memory_for_tests() const override { return 0; }

    using tcpip::Stack::async_dial;
    void async_dial(tcpip::FullAddress remoto, std::chrono::steady_clock::time_point prazo,
                    std::stop_token parar, DialHandler handler, tcpip::Batch&) override {
        std::unique_lock trava(mutex_);
        discagens_.push_back({remoto, prazo});
        const auto resposta = resposta_;
        if (resposta == Resposta::conectar) {
            auto conexao = std::make_shared<ConexaoFalsa>(remoto);
            conexoes_.push_back(conexao);
            trava.unlock();
            mudou_.notify_all();
            handler(conexao);
            return;
        }
        if (resposta == Resposta::nunca) {
            auto pendente = std::make_shared<Pendente>();
            pendente->handler = std::move(handler);
            pendentes_.push_back(pendente);
            trava.unlock();
            mudou_.notify_all();
            // Cancellation answers the dial, as the stack does.
            pendente->cancelar.emplace(std::move(parar), [this, p = pendente.get()] {
                DialHandler h;
                {
                    std::lock_guard t(mutex_);
                    h = std::exchange(p->handler, nullptr);
                }
                if (h) h(std::unexpected(tcpip::Error{tcpip::Errc::cancelled}));
            });
            return;
        }
        trava.unlock();
        mudou_.notify_all();
        const auto erro = resposta == Resposta::recusar   ? tcpip::Errc::connection_refused
                          : resposta == Resposta::resetar ? tcpip::Errc::connection_reset
                                                          : tcpip::Errc::timed_out;
        handler(std::unexpected(tcpip::Error{erro}));
    }

  private:
    struct Pendente {
        DialHandler handler;
        std::optional<std::stop_callback<std::function<void()>>> cancelar;
    };

    std::mutex mutex_;
    std::condition_variable mudou_;
    Resposta resposta_ = Resposta::conectar;
    std::deque<std::shared_ptr<ConexaoFalsa>> conexoes_;
    std::vector<Discagem> discagens_;
    std::vector<std::shared_ptr<Pendente>> pendentes_;
};

/// A loopback client, as a local program would use the forwarder; every wait
/// is bounded by kEsperaMaxima.
class ClienteLocal {
  public:
    explicit ClienteLocal(std::uint16_t porta) {
        socket_.connect({asio::ip::address_v4::loopback(), porta}, erroConexao_);
        // Reads (timed, asynchronous) and writes (blocking) may run on two
        // threads at once. asio marks the descriptor non-blocking when the
        // first asynchronous read starts, a write to the socket's state that
        // would race with a writer thread reading it: do it here, before any
        // thread exists. Writes stay blocking for the caller.
        std::error_code ignorado;
        socket_.native_non_blocking(true, ignorado);
    }
    ClienteLocal(const ClienteLocal&) = delete;
    ClienteLocal& operator=(const ClienteLocal&) = delete;

    bool conectado() const { return !erroConexao_; }
    std::error_code erroConexao() const { return erroConexao_; }

    bool enviar(std::string_view dados) {
        std::error_code erro;
        asio::write(socket_, asio::buffer(dados), erro);
        return !erro;
    }

    /// Reads exactly `tamanho` bytes (fewer if the stream ends or fails first).
    std::string receber(std::size_t tamanho) {
        std::string dados;
        while (dados.size() < tamanho) {
            const auto [erro, n] = lerAlgo(dados, tamanho - dados.size());
            if (erro || n == 0) break;
        }
        return dados;
    }

    /// How a read ended after the data it returned.
    enum class Fim { fimDoFluxo, falha, semFim };

    /// Reads until the stream ends; returns what came before the end and how it ended.
    std::pair<std::string, Fim> receberAteOFim() {
        std::string dados;
        for (;;) {
            const auto [erro, n] = lerAlgo(dados, 16384);
            if (erro == asio::error::eof) return {dados, Fim::fimDoFluxo};
            if (erro == asio::error::operation_aborted) return {dados, Fim::semFim};
            if (erro) return {dados, Fim::falha};
        }
    }

    void encerrarEscrita() {
        std::error_code ignorado;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignorado);
    }
    void fechar() {
        std::error_code ignorado;
        socket_.close(ignorado);
    }

  private:
    /// One read of at most `maximo` bytes appended to `dados`; cancelled
    /// (operation_aborted) when nothing came within kEsperaMaxima.
    std::pair<std::error_code, std::size_t> lerAlgo(std::string& dados, std::size_t maximo) {
        char buffer[16384];
        std::error_code resultado = asio::error::operation_aborted;
        std::size_t lidos = 0;
        socket_.async_read_some(asio::buffer(buffer, std::min(sizeof buffer, maximo)),
                                [&](std::error_code erro, std::size_t n) {
                                    resultado = erro;
                                    lidos = n;
                                });
        laco_.restart();
        if (laco_.run_for(kEsperaMaxima) == 0) {
            std::error_code ignorado;
            socket_.cancel(ignorado);
            laco_.restart();
            laco_.run();
            resultado = asio::error::operation_aborted;
        }
        dados.append(buffer, lidos);
        return {resultado, lidos};
    }

    asio::io_context laco_;
    asio::ip::tcp::socket socket_{laco_};
    std::error_code erroConexao_;
};

}  // namespace quro::teste
