#include <openssl/crypto.h>

#include "control/processo.hpp"

namespace quro {

void semConfiguracaoCripto() {
    // Nor does it build what this program never uses, which would take about
    // a millisecond of start-up: the table of legacy algorithm names (the
    // program fetches every algorithm by its provider name) and the error
    // texts (it reports its own). Fails only when memory runs out; the first
    // algorithm fetched then fails as well, and start-up reports it.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                  OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                                  OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                              nullptr);
}

}  // namespace quro
