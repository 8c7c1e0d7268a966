#include "control/processo.hpp"

#include <csignal>
#include <cstdlib>

#include "control/limite_descritores.hpp"

namespace quro {

void prepararProcesso() {
    semConfiguracaoCripto();
    std::signal(SIGPIPE, SIG_IGN);
    elevarLimiteDescritores();
}

void encerrarProcesso(int status) {
    std::_Exit(status);
}

}  // namespace quro
