#include <openssl/crypto.h>

#include "control/processo.hpp"

namespace quro {

void semConfiguracaoCripto() {
    // Fails only when memory runs out; the first algorithm fetched then fails
    // as well, and start-up reports it.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace quro
