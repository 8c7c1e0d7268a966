#include "control/escritor_saida_padrao.hpp"

#include <unistd.h>

#include <cerrno>

namespace quro {

bool EscritorSaidaPadrao::escrever(std::string_view linha) {
    while (!linha.empty()) {
        ssize_t escritos = ::write(STDOUT_FILENO, linha.data(), linha.size());
        if (escritos < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        linha.remove_prefix(static_cast<std::size_t>(escritos));
    }
    return true;
}

}  // namespace quro
