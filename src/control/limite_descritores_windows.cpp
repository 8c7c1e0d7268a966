#include "control/limite_descritores.hpp"

namespace quro {

// Windows sockets are handles with no per-process soft limit to raise.
void elevarLimiteDescritores() {}

}  // namespace quro
