#pragma once

#include <asio.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <utility>

#include "tcpip/stack.hpp"
#include "tcpip/tcp_connection.hpp"

namespace quro {

/// Asio operations over the stack's callbacks. The stack may call back inline
/// or on one of its threads; the completion is always posted to the
/// operation's executor, so a relay's task always resumes on the forwarders'
/// event loop. Each pending operation holds outstanding work, so the loop does
/// not finish while the stack still owes it a call.
namespace detalhe {

template <typename Handler>
auto retomarNoExecutor(Handler handler) {
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    // std::function needs a copyable callable; the handler itself is move-only.
    auto guardado = std::make_shared<Handler>(std::move(handler));
    return [executor = std::move(executor), guardado](auto&&... args) {
        asio::post(executor,
                   [guardado, ... valores = std::forward<decltype(args)>(args)]() mutable {
                       std::move (*guardado)(std::move(valores)...);
                   });
    };
}

}  // namespace detalhe

/// Completes once write_some has room worth a write (see wait_writable).
template <typename Token>
auto esperarEscrita(tcpip::TcpConnection& conexao, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [&conexao](auto handler) {
            conexao.wait_writable([retomar = detalhe::retomarNoExecutor(std::move(handler))](
                                      tcpip::Batch&) { retomar(); });
        },
        token);
}

using ResultadoDiscagem = std::expected<std::shared_ptr<tcpip::TcpConnection>, tcpip::Error>;

/// Dials through the stack; completes with the connection or the stack's error.
/// The dial call runs inside `envolver` (a callable taking the call, which
/// takes a batch), which may, say, send at once what the dial queues.
template <typename Envolver, typename Token>
auto discar(tcpip::Stack& pilha, tcpip::FullAddress destino,
            std::chrono::steady_clock::time_point prazo, std::stop_token parar, Envolver envolver,
            Token&& token) {
    return asio::async_initiate<Token, void(ResultadoDiscagem)>(
        [&pilha, destino, prazo, parar = std::move(parar), envolver](auto handler) {
            envolver([&](tcpip::Batch& lote) {
                pilha.async_dial(destino, prazo, parar,
                                 detalhe::retomarNoExecutor(std::move(handler)), lote);
            });
        },
        token);
}

}  // namespace quro
