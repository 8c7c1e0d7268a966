#include "tunnel/envio_segmentado.hpp"

#include <algorithm>

namespace quro {

std::size_t EnvioSegmentado::sequencia(std::span<const std::span<const std::byte>> datagramas,
                                       std::size_t espaco) const {
    if (datagramas.empty() || espaco == 0) return 0;
    const std::size_t segmento = datagramas.front().size();
    if (!ativo_.load(std::memory_order_relaxed) || segmento == 0 ||
        segmento >= tamanhoRecusado_.load(std::memory_order_relaxed))
        return 1;
    const std::size_t limite =
        std::min({kMaxSegmentos, kMaxCargaUdp / segmento, espaco, datagramas.size()});
    std::size_t quantos = 1;
    while (quantos < limite && datagramas[quantos].size() == segmento) ++quantos;
    // A shorter datagram may close the run.
    if (quantos < limite && datagramas[quantos].size() < segmento && !datagramas[quantos].empty() &&
        quantos * segmento + datagramas[quantos].size() <= kMaxCargaUdp) {
        ++quantos;
    }
    return quantos;
}

bool EnvioSegmentado::aprenderRecusa(Recusa recusa, std::size_t segmento) {
    switch (recusa) {
        case Recusa::dispositivo:
            ativo_.store(false, std::memory_order_relaxed);
            return true;
        case Recusa::tamanho: {
            std::size_t atual = tamanhoRecusado_.load(std::memory_order_relaxed);
            while (segmento < atual && !tamanhoRecusado_.compare_exchange_weak(
                                           atual, segmento, std::memory_order_relaxed)) {
            }
            return true;
        }
        case Recusa::nenhuma:
            break;
    }
    return false;
}

}  // namespace quro
