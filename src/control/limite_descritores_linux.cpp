#include <sys/resource.h>

#include "control/limite_descritores.hpp"

namespace quro {

void elevarLimiteDescritores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= limite.rlim_max) return;
    limite.rlim_cur = limite.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limite);
}

}  // namespace quro
