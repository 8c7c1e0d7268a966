#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <stop_token>

#include "forward/relay.hpp"
#include "tcpip/address.hpp"

namespace quro {

/// Accept loop of one listener: every accepted connection gets its own relay
/// task. Accept errors are retried every 50 ms; the loop ends once the
/// listener is closed or the run context is cancelled.
asio::awaitable<void> encaminhar(asio::ip::tcp::acceptor& ouvinte, tcpip::FullAddress destino,
                                 RecursosRelay& recursos, std::stop_token contexto);

using FechamentoAoCancelar = std::stop_callback<std::function<void()>>;

/// Closes the listener on its event loop once the run context is cancelled.
/// The returned registration must not outlive the listener or the loop.
std::unique_ptr<FechamentoAoCancelar> fecharAoCancelar(asio::ip::tcp::acceptor& ouvinte,
                                                       std::stop_token contexto);

}  // namespace quro
