#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quro {

/// The largest UDP payload an IPv4 datagram can carry.
inline constexpr std::size_t kMaxCargaUdp = 65535 - 20 - 8;

/// When the datagram socket hands a run of equal-size datagrams to the system
/// as one send, for the system to cut at the segment size (segmentation
/// offload), and what it learns when the system refuses one. Shared by every
/// sender of one socket.
class EnvioSegmentado {
  public:
    /// The most datagrams one offload send carries.
    static constexpr std::size_t kMaxSegmentos = 64;

    /// How the system refused an offload send.
    enum class Recusa : std::uint8_t {
        /// Not for the offload's sake: the send failed.
        nenhuma,
        /// The device cannot segment at all: one datagram per send from now on.
        dispositivo,
        /// This segment size does not fit the path for offload.
        tamanho,
    };

    /// `ativo`: whether the system offers the offload at all.
    explicit EnvioSegmentado(bool ativo) : ativo_(ativo) {}

    /// How many datagrams from the front of `datagramas` one send carries, at
    /// most `espaco`: a run of equal-size datagrams (a shorter one may close
    /// it) within one UDP payload, or 1 where the offload is off or was
    /// refused at this size.
    std::size_t sequencia(std::span<const std::span<const std::byte>> datagramas,
                          std::size_t espaco) const;

    /// Learns from the system's refusal of a run cut at `segmento` bytes;
    /// false when the refusal says nothing about the offload (the send failed).
    bool aprenderRecusa(Recusa recusa, std::size_t segmento);

  private:
    std::atomic<bool> ativo_;
    /// Segment sizes at or above this one were refused for offload.
    std::atomic<std::size_t> tamanhoRecusado_{SIZE_MAX};
};

}  // namespace quro
