#include "tunnel/recepcao_agrupada.hpp"

#include <algorithm>
#include <cstring>

namespace quro {

void RecepcaoAgrupada::preencher(std::size_t bytes, std::size_t segmento,
                                 const EnderecoUdp& origem) {
    fim_ = std::min(bytes, area_.size());
    proximo_ = 0;
    segmento_ = segmento == 0 ? fim_ : segmento;
    origem_ = origem;
}

std::size_t RecepcaoAgrupada::retirar(std::span<const std::span<std::byte>> buffers,
                                      std::span<std::size_t> tamanhos,
                                      std::span<EnderecoUdp> origens) {
    const std::size_t espaco = std::min({buffers.size(), tamanhos.size(), origens.size()});
    std::size_t entregues = 0;
    for (; entregues < espaco && proximo_ < fim_; ++entregues) {
        const std::size_t datagrama = std::min(segmento_, fim_ - proximo_);
        const std::size_t copiados = std::min(datagrama, buffers[entregues].size());
        if (copiados != 0)
            std::memcpy(buffers[entregues].data(), area_.data() + proximo_, copiados);
        tamanhos[entregues] = copiados;
        origens[entregues] = origem_;
        proximo_ += datagrama;
    }
    return entregues;
}

}  // namespace quro
