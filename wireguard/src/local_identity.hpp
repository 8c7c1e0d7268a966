#pragma once

#include <shared_mutex>

#include "cookie.hpp"
#include "noise.hpp"

namespace wg {

/// The device's own static key pair, and the cookie checker that answers
/// for its public key. `mu` guards the key pair and `present`;
/// configuration writes them, the handshake thread and the status read them.
struct LocalIdentity {
    mutable std::shared_mutex mu;
    StaticIdentity keys;
    bool present = false;
    CookieChecker cookie_checker{PublicKey{}};
};

}  // namespace wg
