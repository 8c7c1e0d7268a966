#include "tunnel/memoria_livre.hpp"

#include <malloc.h>

namespace quro {

void devolverMemoriaLivre() {
    // glibc keeps freed blocks inside its arenas until asked to give them back.
    // The connections' byte rings are not among them: they live in mappings of
    // their own and go back to the system when dropped, so what this hands
    // back, and how long it holds the arenas, is the connections' smaller
    // records.
    ::malloc_trim(0);
}

}  // namespace quro
