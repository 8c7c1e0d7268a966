#include <string_view>
#include <vector>

#include "control/ciclo_de_vida.hpp"
#include "control/entrada_padrao.hpp"
#include "control/processo.hpp"
#include "control/saida.hpp"
#include "tunnel/tunel_wireguard.hpp"

int main(int argc, char** argv) {
    quro::prepararProcesso();
    quro::saida();  // the output record exists before anything else runs

    std::vector<std::string_view> argumentos(argv + 1, argv + argc);
    quro::EntradaPadrao entrada;
    quro::TunelWireGuard tunel;
    quro::encerrarProcesso(quro::executarCicloDeVida(argumentos, entrada, tunel));
}
