#include "hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace wg {
namespace {

struct MdDeleter {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct MacDeleter {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// Algorithms are fetched once; the library makes fetched objects safe to share.
const EVP_MD* blake2s_md() noexcept {
    static const std::unique_ptr<EVP_MD, MdDeleter> md(
        EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
    return md.get();
}

EVP_MAC* blake2s_mac_algorithm() noexcept {
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(
        EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
    return mac.get();
}

EVP_MAC* hmac_algorithm() noexcept {
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

// Runs a MAC over `parts`; on any library failure the output is zeros, which
// can never authenticate anything in this protocol.
template <std::size_t N>
void run_mac(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key,
             std::initializer_list<Bytes> parts, std::array<std::uint8_t, N>& out) noexcept {
    out.fill(0);
    if (algorithm == nullptr) return;
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(algorithm));
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return;
    for (Bytes part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return;
    }
    std::size_t written = 0;
    std::array<std::uint8_t, N> result{};
    if (EVP_MAC_final(ctx.get(), result.data(), &written, result.size()) != 1 || written != N)
        return;
    out = result;
    secure_zero(result.data(), N);
}

}  // namespace

Hash blake2s(std::initializer_list<Bytes> parts) noexcept {
    Hash out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || blake2s_md() == nullptr || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1)
        return out;
    for (Bytes part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            return Hash{};
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1 || written != kHashSize)
        return Hash{};
    return out;
}

Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) noexcept {
    std::size_t size = kMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    Mac out{};
    run_mac(blake2s_mac_algorithm(), params, key, parts, out);
    return out;
}

Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) noexcept {
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Hash out{};
    run_mac(hmac_algorithm(), params, key, parts, out);
    return out;
}

namespace {

// t0 = HMAC(key, input); t1 = HMAC(t0, 0x01); t_i = HMAC(t0, t_(i-1) || i).
// `key` is read only before the first output is written, so an output may
// alias it.
void kdf(Bytes key, Bytes input, std::initializer_list<SymmetricKey*> outputs) noexcept {
    Hash t0 = hmac_blake2s(key, {input});
    Hash previous{};
    std::uint8_t counter = 1;
    for (SymmetricKey* output : outputs) {
        const std::uint8_t index[1] = {counter};
        Hash t = counter == 1 ? hmac_blake2s(t0, {Bytes(index)})
                              : hmac_blake2s(t0, {Bytes(previous), Bytes(index)});
        std::copy(t.begin(), t.end(), output->data());
        previous = t;
        secure_zero(t.data(), t.size());
        ++counter;
    }
    secure_zero(t0.data(), t0.size());
    secure_zero(previous.data(), previous.size());
}

}  // namespace

void kdf1(Bytes key, Bytes input, SymmetricKey& t1) noexcept {
    kdf(key, input, {&t1});
}

void kdf2(Bytes key, Bytes input, SymmetricKey& t1, SymmetricKey& t2) noexcept {
    kdf(key, input, {&t1, &t2});
}

void kdf3(Bytes key, Bytes input, SymmetricKey& t1, SymmetricKey& t2, SymmetricKey& t3) noexcept {
    kdf(key, input, {&t1, &t2, &t3});
}

}  // namespace wg
