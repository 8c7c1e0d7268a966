#include "control/processo.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace quro {

void semConfiguracaoCripto() {
    // The library is also spared what this program never uses, about a
    // millisecond of start-up: the table of legacy algorithm names (every
    // algorithm is fetched by its provider's name) and the error texts (the
    // program reports its own). Fails only when memory runs out; the first
    // algorithm fetched then fails as well, and start-up reports it.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                  OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                                  OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                              nullptr);
}

void encerrarProcesso(int status) {
    std::_Exit(status);
}

}  // namespace quro
