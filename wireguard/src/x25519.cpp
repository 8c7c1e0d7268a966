#include "x25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace wg {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Pkey private_pkey(const PrivateKey& key) noexcept {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

}  // namespace

std::expected<PrivateKey, DhError> generate_private_key() noexcept {
    // The library's key generation draws 32 random bytes and clamps them.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return std::unexpected(DhError::invalid_key);
    Pkey key(raw);
    PrivateKey out;
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &size) != 1 || size != out.size())
        return std::unexpected(DhError::invalid_key);
    return out;
}

std::expected<PublicKey, DhError> public_key_of(const PrivateKey& private_key) noexcept {
    Pkey key = private_pkey(private_key);
    PublicKey out{};
    std::size_t size = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 ||
        size != out.size())
        return std::unexpected(DhError::invalid_key);
    return out;
}

std::expected<SymmetricKey, DhError> dh(const PrivateKey& private_key,
                                        const PublicKey& public_key) noexcept {
    Pkey own = private_pkey(private_key);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(),
                                          public_key.size()));
    if (!own || !peer) return std::unexpected(DhError::invalid_key);
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(DhError::invalid_key);
    // The library itself refuses a low-order peer point (all-zero result).
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::unexpected(DhError::zero_result);
    SymmetricKey shared;
    std::size_t size = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != shared.size())
        return std::unexpected(DhError::zero_result);
    if (shared.is_zero()) return std::unexpected(DhError::zero_result);
    return shared;
}

}  // namespace wg
