#include "tunnel/recepcao_agrupada.hpp"

#include <algorithm>
#include <cstring>

namespace quro {

void RecepcaoAgrupada::preencher(std::size_t bytes, std::size_t segment, const EnderecoUdp& from) {
    fim_ = std::min(bytes, area_.size());
    proximo_ = 0;
    segmento_ = segment == 0 ? fim_ : segment;
    origem_ = from;
}

std::size_t RecepcaoAgrupada::retirar(std::span<const std::span<std::byte>> bufs,
                                      std::span<std::size_t> sizes, std::span<EnderecoUdp> from) {
    const std::size_t room = std::min({bufs.size(), sizes.size(), from.size()});
    std::size_t given = 0;
    for (; given < room && proximo_ < fim_; ++given) {
        const std::size_t datagram = std::min(segmento_, fim_ - proximo_);
        const std::size_t kept = std::min(datagram, bufs[given].size());
        if (kept != 0) std::memcpy(bufs[given].data(), area_.data() + proximo_, kept);
        sizes[given] = kept;
        from[given] = origem_;
        proximo_ += datagram;
    }
    return given;
}

}  // namespace quro
