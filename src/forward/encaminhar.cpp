#include "forward/encaminhar.hpp"

#include <chrono>

namespace quro {
namespace {

using namespace std::chrono_literals;

constexpr auto kEsperaAposFalha = 50ms;

}  // namespace

asio::awaitable<void> encaminhar(asio::ip::tcp::acceptor& ouvinte, tcpip::FullAddress destino,
                                 RecursosRelay& recursos, std::stop_token contexto) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer espera(executor);
    while (ouvinte.is_open()) {
        asio::error_code erro;
        auto local = co_await ouvinte.async_accept(asio::redirect_error(asio::use_awaitable, erro));
        if (!erro) {
            asio::co_spawn(executor, atenderConexao(std::move(local), destino, recursos),
                           asio::detached);
            continue;
        }
        if (!ouvinte.is_open() || erro == asio::error::operation_aborted ||
            contexto.stop_requested()) {
            break;
        }
        espera.expires_after(kEsperaAposFalha);
        co_await espera.async_wait(asio::redirect_error(asio::use_awaitable, erro));
    }
}

std::unique_ptr<FechamentoAoCancelar> fecharAoCancelar(asio::ip::tcp::acceptor& ouvinte,
                                                       std::stop_token contexto) {
    return std::make_unique<FechamentoAoCancelar>(std::move(contexto), [&ouvinte] {
        asio::post(ouvinte.get_executor(), [&ouvinte] {
            asio::error_code ignorado;
            ouvinte.close(ignorado);
        });
    });
}

}  // namespace quro
