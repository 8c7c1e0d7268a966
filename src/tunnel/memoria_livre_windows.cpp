#include "tunnel/memoria_livre.hpp"

namespace quro {

// The Windows heap gives freed memory back by itself.
void devolverMemoriaLivre() {}

}  // namespace quro
