#pragma once

#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "control/falha.hpp"
#include "forward/encaminhar.hpp"
#include "forward/relay.hpp"
#include "tcpip/stack.hpp"

namespace quro {

/// The local TCP forwarders: one loopback listener per destination, each
/// accepted connection relayed through the stack. Everything runs on one event
/// loop owned by this object. Listeners close when the run context is
/// cancelled; relays go on until their copies end. Destroying the object
/// closes whatever is still open and joins its thread; the stack must outlive it.
class Encaminhadores {
    struct Chave {
        explicit Chave() = default;
    };

  public:
    /// For each entry, in order: checks the destination, opens a listener on
    /// 127.0.0.1 with a port chosen by the system, records the port and starts
    /// accepting. The first fault is returned ("destino inválido" with the
    /// entry quoted, or "porta local" with the system's error).
    /// With `envio`, the event loop sends what relay reads and writes make the
    /// stack queue.
    static std::expected<std::unique_ptr<Encaminhadores>, Falha> iniciar(
        tcpip::Stack& pilha, const std::vector<std::string>& encaminhar, std::stop_token contexto,
        EnvioDireto envio = {});

    /// Only iniciar builds one.
    Encaminhadores(Chave, tcpip::Stack& pilha, std::stop_token contexto, EnvioDireto envio);
    ~Encaminhadores();
    Encaminhadores(const Encaminhadores&) = delete;
    Encaminhadores& operator=(const Encaminhadores&) = delete;

    /// Destination text, exactly as configured -> local port (a later
    /// duplicate replaces the earlier one).
    const std::map<std::string, std::uint16_t>& portas() const { return portas_; }

    /// Copy buffers the relays hold right now; idle relays hold none.
    std::size_t buffersEmUso() const { return recursos_.buffers.emprestados(); }

  private:
    std::optional<Falha> abrir(const std::string& entrada);

    asio::io_context laco_{1};
    asio::executor_work_guard<asio::io_context::executor_type> trabalho_;
    std::stop_token contexto_;
    RecursosRelay recursos_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> ouvintes_;
    std::map<std::string, std::uint16_t> portas_;
    std::vector<std::unique_ptr<FechamentoAoCancelar>> fechamentos_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> pararDiscagens_;
    std::jthread executor_;
};

}  // namespace quro
