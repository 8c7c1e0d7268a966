#include <string_view>
#include <vector>

#include "control/ciclo_de_vida.hpp"
#include "control/entrada_padrao.hpp"
#include "control/processo.hpp"
#include "control/saida.hpp"
#include "control/tunel.hpp"

int main(int argc, char** argv) {
    quro::prepararProcesso();
    quro::saida();  // the output record exists before anything else runs

    std::vector<std::string_view> argumentos(argv + 1, argv + argc);
    quro::EntradaPadrao entrada;
    // The stack, packet device, transport, engine, forwarders and status task
    // plug in here as a `quro::Tunel`.
    quro::TunelInerte tunel;
    quro::encerrarProcesso(quro::executarCicloDeVida(argumentos, entrada, tunel));
}
