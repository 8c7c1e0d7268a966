#include "aead.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wg {
namespace {

using Nonce = std::array<std::uint8_t, kNonceSize>;

Nonce nonce_of(std::uint64_t counter) noexcept {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

bool fits_int(std::size_t size) noexcept {
    return size <= static_cast<std::size_t>(INT_MAX);
}

// Parameters are built in place: the library only reads the bytes of those
// it is given to set.
OSSL_PARAM octets(const char* name, const std::uint8_t* data, std::size_t size) noexcept {
    return OSSL_PARAM_octet_string(name, const_cast<std::uint8_t*>(data), size);
}

// The tag moves through the provider's parameter call directly: the control
// call would build the same parameter list from a command code on every
// packet.
bool get_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) noexcept {
    OSSL_PARAM params[] = {octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool set_tag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) noexcept {
    OSSL_PARAM params[] = {octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// libcrypto's final step for ChaCha20-Poly1305 can return from its 512-bit
// code with the upper parts of the vector registers still marked in use.
// Every SSE instruction after it (the library's own bookkeeping, memcpy, the
// caller's code) then waits for a register-state transition, which took a
// fifth of a packet's sealing time on a machine with AVX-512. Clearing the
// upper halves after that step costs a cycle; the instruction exists only
// where AVX does.
#if defined(__x86_64__)
[[gnu::target("avx")]] void clear_upper_vector_halves() noexcept {
    _mm256_zeroupper();
}

void leave_wide_vector_code() noexcept {
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx) clear_upper_vector_halves();
}
#else
void leave_wide_vector_code() noexcept {}
#endif

bool finish_message(EVP_CIPHER_CTX* ctx, std::uint8_t* out) noexcept {
    int written = 0;
    const bool finished = EVP_CipherFinal_ex(ctx, out, &written) == 1;
    leave_wide_vector_code();
    return finished;
}

// Encrypts with a context already holding the key; writes ciphertext to
// `out` (may equal `in`) and the tag to `tag`.
bool seal_with(EVP_CIPHER_CTX* ctx, const Nonce& nonce, const std::uint8_t* in, std::size_t size,
               std::span<const std::uint8_t> aad, std::uint8_t* out, std::uint8_t* tag) noexcept {
    int written = 0;
    std::uint8_t scratch[kAeadTagSize];
    if (out == nullptr) out = scratch;  // an empty message still runs the final step
    if (!fits_int(size) || !fits_int(aad.size())) return false;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (size != 0 && EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) != 1)
        return false;
    return finish_message(ctx, out + size) && get_tag(ctx, tag);
}

bool open_with(EVP_CIPHER_CTX* ctx, const Nonce& nonce, const std::uint8_t* in, std::size_t size,
               const std::uint8_t* tag, std::span<const std::uint8_t> aad,
               std::uint8_t* out) noexcept {
    int written = 0;
    std::uint8_t scratch[kAeadTagSize];
    if (out == nullptr) out = scratch;  // an empty message still runs the final step
    if (!fits_int(size) || !fits_int(aad.size())) return false;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!set_tag(ctx, tag)) return false;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (size != 0 && EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(size)) != 1)
        return false;
    return finish_message(ctx, out + size);
}

// The data path gives a keyed context each packet's nonce as its fixed IV
// ("tlsivfixed"): for ChaCha20-Poly1305 that is the whole 12-byte IV into
// which TLS folds its record number, and with no TLS record header set it is
// the nonce itself. Re-initialising the context for every packet would reach
// the same state through the generic set-up, which also asks the provider for
// the IV length each time; the message state it resets is reset by every
// final step already.
OSSL_PARAM nonce_param(const Nonce& nonce) noexcept {
    return octets(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(), nonce.size());
}

bool set_nonce(EVP_CIPHER_CTX* ctx, const Nonce& nonce) noexcept {
    OSSL_PARAM params[] = {nonce_param(nonce), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// An opening packet's tag travels in the same call as its nonce.
bool set_nonce_and_tag(EVP_CIPHER_CTX* ctx, const Nonce& nonce, const std::uint8_t* tag) noexcept {
    OSSL_PARAM params[] = {nonce_param(nonce),
                           octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// A packet that fails part-way may leave the context inside a message; a
// full re-initialisation starts the next one afresh.
bool reset_after_failure(EVP_CIPHER_CTX* ctx, const Nonce& nonce) noexcept {
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1);
    return false;
}

bool seal_packet(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::uint8_t* data, std::size_t size,
                 std::uint8_t* tag) noexcept {
    int written = 0;
    if (!fits_int(size) || !set_nonce(ctx, nonce)) return false;
    if (size != 0 && EVP_EncryptUpdate(ctx, data, &written, data, static_cast<int>(size)) != 1)
        return reset_after_failure(ctx, nonce);
    if (!finish_message(ctx, tag) || !get_tag(ctx, tag)) return reset_after_failure(ctx, nonce);
    return true;
}

bool open_packet(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::uint8_t* data, std::size_t size,
                 const std::uint8_t* tag) noexcept {
    int written = 0;
    if (!fits_int(size) || !set_nonce_and_tag(ctx, nonce, tag)) return false;
    if (size != 0 && EVP_DecryptUpdate(ctx, data, &written, data, static_cast<int>(size)) != 1)
        return reset_after_failure(ctx, nonce);
    if (!finish_message(ctx, data + size)) return reset_after_failure(ctx, nonce);
    return true;
}

CipherCtx keyed_context(const std::uint8_t* key, bool encrypt) noexcept {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr,
                          encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

bool sodium_ready() noexcept {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

bool chacha20poly1305_seal(std::span<const std::uint8_t, kKeySize> key,
                           std::span<const std::uint8_t, kNonceSize> nonce,
                           std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                           std::span<std::uint8_t> out) noexcept {
    if (out.size() < plain.size() + kAeadTagSize) return false;
    CipherCtx ctx = keyed_context(key.data(), true);
    Nonce n{};
    std::copy(nonce.begin(), nonce.end(), n.begin());
    return ctx && seal_with(ctx.get(), n, plain.data(), plain.size(), aad, out.data(),
                            out.data() + plain.size());
}

bool chacha20poly1305_open(std::span<const std::uint8_t, kKeySize> key,
                           std::span<const std::uint8_t, kNonceSize> nonce,
                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                           std::span<std::uint8_t> out) noexcept {
    if (sealed.size() < kAeadTagSize) return false;
    const std::size_t size = sealed.size() - kAeadTagSize;
    if (out.size() < size) return false;
    CipherCtx ctx = keyed_context(key.data(), false);
    Nonce n{};
    std::copy(nonce.begin(), nonce.end(), n.begin());
    const bool ok =
        ctx && open_with(ctx.get(), n, sealed.data(), size, sealed.data() + size, aad, out.data());
    if (!ok && size != 0) secure_zero(out.data(), size);
    return ok;
}

bool aead_seal(std::span<const std::uint8_t, kKeySize> key, std::uint64_t counter,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
               std::span<std::uint8_t> out) noexcept {
    return chacha20poly1305_seal(key, nonce_of(counter), plain, aad, out);
}

bool aead_open(std::span<const std::uint8_t, kKeySize> key, std::uint64_t counter,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
               std::span<std::uint8_t> out) noexcept {
    return chacha20poly1305_open(key, nonce_of(counter), sealed, aad, out);
}

bool xaead_seal(std::span<const std::uint8_t, kKeySize> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                std::span<std::uint8_t> out) noexcept {
    if (!sodium_ready() || out.size() < plain.size() + kAeadTagSize) return false;
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(),
                                                      plain.size(), aad.data(), aad.size(), nullptr,
                                                      nonce.data(), key.data()) == 0;
}

bool xaead_open(std::span<const std::uint8_t, kKeySize> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                std::span<std::uint8_t> out) noexcept {
    if (!sodium_ready() || sealed.size() < kAeadTagSize) return false;
    if (out.size() < sealed.size() - kAeadTagSize) return false;
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(),
                                                      sealed.size(), aad.data(), aad.size(),
                                                      nonce.data(), key.data()) == 0;
}

struct AeadKey::Contexts {
    CipherCtx encrypt;
    CipherCtx decrypt;
};

AeadKey::AeadKey(const SymmetricKey& key)
    : contexts_(std::make_unique<Contexts>(
          Contexts{keyed_context(key.data(), true), keyed_context(key.data(), false)})) {}

AeadKey::~AeadKey() = default;
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;

bool AeadKey::valid() const noexcept {
    return contexts_ && contexts_->encrypt && contexts_->decrypt;
}

bool AeadKey::seal(std::uint64_t counter, std::span<std::uint8_t> buffer,
                   std::size_t plain_size) noexcept {
    if (!valid() || buffer.size() < plain_size + kAeadTagSize) return false;
    return seal_packet(contexts_->encrypt.get(), nonce_of(counter), buffer.data(), plain_size,
                       buffer.data() + plain_size);
}

bool AeadKey::open(std::uint64_t counter, std::span<std::uint8_t> sealed) noexcept {
    if (!valid() || sealed.size() < kAeadTagSize) return false;
    std::size_t size = sealed.size() - kAeadTagSize;
    return open_packet(contexts_->decrypt.get(), nonce_of(counter), sealed.data(), size,
                       sealed.data() + size);
}

}  // namespace wg
