#include "keyed_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace tcpip {

struct KeyedHash::State {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    std::array<unsigned char, 16> key{};
    ~State() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        OPENSSL_cleanse(key.data(), key.size());
    }
};

KeyedHash::KeyedHash() : state_(std::make_unique<State>()) {
    if (RAND_bytes(state_->key.data(), static_cast<int>(state_->key.size())) != 1) {
        std::random_device rd;
        for (auto& b : state_->key) b = static_cast<unsigned char>(rd());
    }
    state_->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (state_->mac != nullptr) state_->ctx = EVP_MAC_CTX_new(state_->mac);
    if (state_->ctx != nullptr) {
        std::size_t size = 8;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_init(state_->ctx, state_->key.data(), state_->key.size(), params) != 1) {
            EVP_MAC_CTX_free(state_->ctx);
            state_->ctx = nullptr;
        }
    }
}

KeyedHash::~KeyedHash() = default;

std::uint64_t KeyedHash::operator()(std::span<const std::byte> data) const {
    std::lock_guard lock(mutex_);
    std::array<unsigned char, 8> out{};
    EVP_MAC_CTX* ctx = state_->ctx != nullptr ? EVP_MAC_CTX_dup(state_->ctx) : nullptr;
    if (ctx != nullptr) {
        std::size_t len = 0;
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MAC_final(ctx, out.data(), &len, out.size());
        EVP_MAC_CTX_free(ctx);
    }
    std::uint64_t v = 0;
    std::memcpy(&v, out.data(), sizeof v);
    return v;
}

}  // namespace tcpip
