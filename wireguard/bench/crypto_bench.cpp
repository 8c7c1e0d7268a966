// Data-path cryptography: the raw library call sequence against the engine's
// key object, on 1,420-byte packets, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "aead.hpp"
#include "allowed_ips.hpp"
#include "replay.hpp"

namespace {

constexpr std::size_t kPacket = 1420;

wg::SymmetricKey bench_key() {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return wg::SymmetricKey{std::span<const std::uint8_t, 32>(raw)};
}

// Reference: libcrypto directly, one context keyed once, the nonce set per packet.
void BM_LibcryptoSeal(benchmark::State& state) {
    const wg::SymmetricKey key = bench_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    std::vector<std::uint8_t> buffer(kPacket + 16, 0xab);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::array<std::uint8_t, 12> nonce{};
        for (std::size_t i = 0; i < 8; ++i)
            nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        int len = 0;
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(kPacket));
        EVP_EncryptFinal_ex(ctx.get(), buffer.data() + kPacket, &len);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + kPacket);
        benchmark::DoNotOptimize(buffer.data());
        ++counter;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_LibcryptoSeal);

void BM_AeadKeySeal(benchmark::State& state) {
    wg::AeadKey key(bench_key());
    std::vector<std::uint8_t> buffer(kPacket + 16, 0xab);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        bool ok = key.seal(counter++, buffer, kPacket);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AeadKeySeal);

void BM_AeadKeyOpen(benchmark::State& state) {
    const wg::SymmetricKey raw = bench_key();
    wg::AeadKey sender(raw);
    wg::AeadKey receiver(raw);
    std::vector<std::uint8_t> sealed(kPacket + 16, 0xab);
    if (!sender.seal(0, sealed, kPacket)) state.SkipWithError("seal failed");
    std::vector<std::uint8_t> buffer(sealed.size());
    for (auto _ : state) {
        // Opening in place destroys the ciphertext: restore it each time
        // (a 1.4 kB copy, small next to the decryption).
        std::copy(sealed.begin(), sealed.end(), buffer.begin());
        bool ok = receiver.open(0, buffer);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AeadKeyOpen);

void BM_ReplayInOrder(benchmark::State& state) {
    wg::ReplayFilter filter;
    std::uint64_t counter = 0;
    for (auto _ : state) benchmark::DoNotOptimize(filter.validate(counter++));
}
BENCHMARK(BM_ReplayInOrder);

void BM_AllowedIpsLookup(benchmark::State& state) {
    wg::AllowedIps<int> table;
    table.insert(*wg::IpPrefix::parse("0.0.0.0/0"), 1);
    table.insert(*wg::IpPrefix::parse("10.0.0.0/8"), 2);
    table.insert(*wg::IpPrefix::parse("10.7.0.1/32"), 3);
    const std::array<std::uint8_t, 4> address{192, 0, 2, 1};
    for (auto _ : state) benchmark::DoNotOptimize(table.lookup(address));
}
BENCHMARK(BM_AllowedIpsLookup);

}  // namespace

// The engine benchmark executable's one entry point (other bench files add only cases).
BENCHMARK_MAIN();
