#include "control/entrada_padrao.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quro {

std::expected<std::size_t, std::string> EntradaPadrao::ler(std::span<char> destino) {
    while (true) {
        ssize_t lidos = ::read(STDIN_FILENO, destino.data(), destino.size());
        if (lidos >= 0) return static_cast<std::size_t>(lidos);
        if (errno == EINTR) continue;
        return std::unexpected(std::string("leitura da entrada padrão: ") + std::strerror(errno));
    }
}

}  // namespace quro
