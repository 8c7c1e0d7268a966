#include "control/limite_descritores.hpp"

#include <sys/resource.h>

namespace quro {

void elevarLimiteDescritores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= limite.rlim_max) return;
    limite.rlim_cur = limite.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limite);
}

}  // namespace quro
