#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "tcpip/link_queue.hpp"
#include "wg/tun.hpp"

namespace quro {

/// `tunMemoria`: the engine's packet device with no operating-system adapter
/// behind it. Outbound packets come from the stack's link queue; inbound IPv4
/// packets are injected into the stack; anything else the engine writes is
/// dropped while reported as taken.
///
/// When the link queue keeps the engine's head and tail room around every
/// packet, the engine borrows the packets and seals them where they lie, and
/// the thread that writes inbound packets sends the stack's replies itself;
/// otherwise reads copy. Each receiving thread's writer holds the stack's
/// acknowledgements over its writes until its flush, as one batch.
/// Reads block on the run context's token; close() cancels the run context
/// (the shared one: listeners and the status task end with it) and then
/// closes the link queue, once. One interface-up event is queued at creation.
class TunMemoria final : public wg::TunDevice {
  public:
    static constexpr std::size_t kLote = 128;

    TunMemoria(std::shared_ptr<tcpip::LinkQueue> ep, std::stop_source contexto);
    ~TunMemoria() override = default;

    TunMemoria(const TunMemoria&) = delete;
    TunMemoria& operator=(const TunMemoria&) = delete;

    std::expected<std::size_t, wg::Error> read(std::span<const std::span<std::byte>> buffers,
                                               std::span<std::size_t> tamanhos,
                                               std::size_t deslocamento) override;
    bool lends() const override;
    std::expected<void, wg::Error> wait_lendable() override;
    std::expected<std::size_t, wg::Error> lend(std::span<std::span<std::byte>> pacotes,
                                               std::span<std::size_t> tamanhos) override;
    void give_back() override;
    std::expected<std::size_t, wg::Error> write(std::span<const std::span<const std::byte>> pacotes,
                                                std::size_t deslocamento) override;
    std::unique_ptr<wg::TunWriter> open_writer() override;
    std::expected<int, wg::Error> mtu() override;
    std::optional<wg::TunEvent> next_event(std::stop_token parada) override;
    std::expected<void, wg::Error> close() override;
    std::size_t batch_size() const override;

  private:
    class Escritor;

    /// The link whose replies the writing thread takes itself (when lending).
    const tcpip::LinkQueue* quemToma() const;
    /// Injects the IPv4 packets among `pacotes` (each from `deslocamento`)
    /// into the stack as one run of `lote`.
    void injetar(std::span<const std::span<const std::byte>> pacotes, std::size_t deslocamento,
                 tcpip::Batch& lote);

    /// Device events for the engine; holds at most one.
    class FilaEventos {
      public:
        void colocar(wg::TunEvent evento);
        /// The waiting event, or nullopt once `parada` or `fim` is requested.
        std::optional<wg::TunEvent> retirar(std::stop_token parada, std::stop_token fim);

      private:
        std::mutex trava_;
        std::condition_variable_any mudou_;
        std::optional<wg::TunEvent> evento_;
    };

    std::shared_ptr<tcpip::LinkQueue> enlace_;
    std::stop_token contexto_;
    std::stop_source cancelar_;
    FilaEventos eventos_;
    /// Whether the link queue keeps the engine's room around every packet.
    bool empresta_ = false;
    std::once_flag fechado_;
    /// The packets of the last lend, until give_back (the engine lends from
    /// one thread at a time).
    std::array<tcpip::LinkQueue::Lent, kLote> emprestados_;
    std::size_t quantosEmprestados_ = 0;
};

}  // namespace quro
