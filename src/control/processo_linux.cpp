#include "control/processo.hpp"

#include <csignal>

#include "control/limite_descritores.hpp"

namespace quro {

void prepararProcesso() {
    semConfiguracaoCripto();
    std::signal(SIGPIPE, SIG_IGN);
    elevarLimiteDescritores();
}

}  // namespace quro
