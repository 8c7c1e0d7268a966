#include "control/leitor_linhas.hpp"

#include <algorithm>
#include <string_view>

namespace quro {

void LeitorLinhas::esquecer(std::size_t quantidade) {
    // The configuration line carries the private key: no copy stays behind.
    std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(inicio_), quantidade, '\0');
    inicio_ += quantidade;
}

LinhaLida LeitorLinhas::lerLinha() {
    LinhaLida lida;
    // Room is taken before the first byte goes in, so no part of the line is
    // left in the object's own inline buffer; a line that arrives in one read
    // fits without growing.
    lida.linha.reserve(kTamanhoBuffer);
    while (true) {
        std::string_view pendente(buffer_.data() + inicio_, fim_ - inicio_);
        std::size_t quebra = pendente.find('\n');
        if (quebra != std::string_view::npos) {
            lida.linha.append(pendente.substr(0, quebra + 1));
            esquecer(quebra + 1);
            return lida;
        }
        lida.linha.append(pendente);
        esquecer(pendente.size());
        inicio_ = fim_ = 0;

        auto lidos = fonte_.ler(buffer_);
        if (!lidos) {
            lida.erro = std::move(lidos.error());
            return lida;
        }
        if (*lidos == 0) {
            lida.erro = "EOF";
            return lida;
        }
        fim_ = std::min(*lidos, buffer_.size());
    }
}

}  // namespace quro
