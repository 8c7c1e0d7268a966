#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tunnel/endereco_udp.hpp"

namespace quro {

/// The datagrams of one coalesced receive: back-to-back datagrams of one
/// segment size (the last may be shorter), all from one sender, handed out to
/// the caller's buffers over as many receives as it takes. The buffer is made
/// once, so receiving allocates nothing. One receiver at a time.
class RecepcaoAgrupada {
  public:
    /// `capacidade`: the most bytes one coalesced receive may hold.
    explicit RecepcaoAgrupada(std::size_t capacidade) : area_(capacidade) {}

    /// Where the system writes the next coalesced receive; only while vazia().
    std::span<std::byte> area() { return area_; }

    /// Takes the `bytes` received into area() from `origem`, one datagram
    /// every `segmento` bytes (0: all of them are one datagram).
    void preencher(std::size_t bytes, std::size_t segmento, const EnderecoUdp& origem);

    bool vazia() const { return proximo_ == fim_; }

    /// Copies the waiting datagrams, in order, one into each of bufs (cut to
    /// the buffer's size, as a plain receive cuts them), sets sizes and from,
    /// and returns how many; the rest wait for the next call.
    std::size_t retirar(std::span<const std::span<std::byte>> buffers,
                        std::span<std::size_t> tamanhos, std::span<EnderecoUdp> origens);

  private:
    std::vector<std::byte> area_;
    std::size_t proximo_ = 0;
    std::size_t fim_ = 0;
    std::size_t segmento_ = 0;
    EnderecoUdp origem_;
};

}  // namespace quro
