#include "tunnel/memoria_livre.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quro {

void devolverMemoriaLivre() {
#if defined(__GLIBC__)
    // glibc keeps freed blocks inside its arenas; other allocators give
    // memory back by themselves.
    ::malloc_trim(0);
#endif
}

}  // namespace quro
