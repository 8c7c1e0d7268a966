// Windows: the C runtime's streams in binary mode before anything is written
// (no "\r\n" from any writer that goes through it) and Winsock started. No
// signal stands for a closed pipe here: writes to it simply fail.
#include "control/processo.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "os_sockets.hpp"

namespace quro {

void prepararProcesso() {
    semConfiguracaoCripto();
    // A stream the parent gave no handle has no descriptor (_fileno gives a
    // negative value), and _setmode on one may end the process through the
    // C runtime's invalid-parameter handler.
    for (FILE* fluxo : {stdin, stdout, stderr}) {
        const int descritor = _fileno(fluxo);
        if (descritor >= 0) _setmode(descritor, _O_BINARY);
    }
    os::start_sockets();
}

}  // namespace quro
