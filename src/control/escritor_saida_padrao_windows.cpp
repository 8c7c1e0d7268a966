// Windows: standard output through the system handle, so every "\n" leaves as
// one byte whatever the C runtime's mode. A reader that has gone away (closed
// pipe) makes the write fail; Windows raises no signal for it.
#include "control/escritor_saida_padrao.hpp"

#include <windows.h>

#include <algorithm>

namespace quro {

bool EscritorSaidaPadrao::escrever(std::string_view linha) {
    const HANDLE saida = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!linha.empty()) {
        const auto pedido = static_cast<DWORD>(std::min<std::size_t>(linha.size(), MAXDWORD));
        DWORD escritos = 0;
        if (!WriteFile(saida, linha.data(), pedido, &escritos, nullptr) || escritos == 0)
            return false;
        linha.remove_prefix(escritos);
    }
    return true;
}

}  // namespace quro
