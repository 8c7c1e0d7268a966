// Windows: the C runtime's streams in binary mode before anything is written
// (no "\r\n" from any writer that goes through it) and Winsock started. No
// signal stands for a closed pipe here: writes to it simply fail.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "control/processo.hpp"
#include "os_sockets.hpp"

namespace quro {

void prepararProcesso() {
    semConfiguracaoCripto();
    for (FILE* fluxo : {stdin, stdout, stderr}) _setmode(_fileno(fluxo), _O_BINARY);
    os::start_sockets();
}

void encerrarProcesso(int status) {
    std::_Exit(status);
}

}  // namespace quro
