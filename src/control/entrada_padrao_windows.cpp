// Windows: standard input through the system handle, never the C runtime's
// text mode. A pipe whose writer has closed reads as end of input.
#include "control/entrada_padrao.hpp"

#include <windows.h>

#include <algorithm>

#include "os_sockets.hpp"

namespace quro {

std::expected<std::size_t, std::string> EntradaPadrao::ler(std::span<char> destino) {
    const auto pedido = static_cast<DWORD>(std::min<std::size_t>(destino.size(), MAXDWORD));
    DWORD lidos = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), destino.data(), pedido, &lidos, nullptr))
        return lidos;
    const DWORD codigo = GetLastError();
    if (codigo == ERROR_BROKEN_PIPE || codigo == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected("leitura da entrada padrão: " + os::system_error_text(codigo));
}

}  // namespace quro
