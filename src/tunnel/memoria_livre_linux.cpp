#include "tunnel/memoria_livre.hpp"

#include <malloc.h>

namespace quro {

void devolverMemoriaLivre() {
    // glibc keeps freed blocks inside its arenas until asked to give them back.
    ::malloc_trim(0);
}

}  // namespace quro
