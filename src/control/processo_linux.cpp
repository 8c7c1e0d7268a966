#include "control/processo.hpp"

#include <csignal>
#include <cstdlib>

namespace quro {

void prepararProcesso() {
    std::signal(SIGPIPE, SIG_IGN);
}

void encerrarProcesso(int status) {
    std::_Exit(status);
}

}  // namespace quro
