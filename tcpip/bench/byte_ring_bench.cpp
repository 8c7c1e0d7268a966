// What a connection's byte ring costs to come and go, mapped as the stack
// makes it against the same bytes taken from the heap (the reference, in the
// same run): made, its first page written as a short exchange would, read
// back and dropped.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "byte_ring.hpp"

namespace tcpip::bench {
namespace {

constexpr std::size_t kExchange = 1024;

void BM_RingLifeMapped(benchmark::State& state) {
    const std::size_t capacity = static_cast<std::size_t>(state.range(0));
    std::vector<std::byte> bytes(kExchange, std::byte{7});
    for (auto _ : state) {
        ByteRing ring(capacity);
        ring.write_at(0, bytes);
        ring.commit(bytes.size());
        ring.copy_out(0, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetLabel(ByteRing(capacity).mapped() ? "mapped" : "heap");
}

void BM_RingLifeHeapReference(benchmark::State& state) {
    const std::size_t capacity = static_cast<std::size_t>(state.range(0));
    std::vector<std::byte> bytes(kExchange, std::byte{7});
    for (auto _ : state) {
        auto ring = std::make_unique_for_overwrite<std::byte[]>(capacity);
        std::memcpy(ring.get(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(ring.get());
        std::memcpy(bytes.data(), ring.get(), bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
}

BENCHMARK(BM_RingLifeMapped)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);
BENCHMARK(BM_RingLifeHeapReference)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

}  // namespace
}  // namespace tcpip::bench
