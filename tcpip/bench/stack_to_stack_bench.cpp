// One bulk TCP connection between two stack instances joined in memory: the
// stack's own cost with nothing else on the path.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bulk_transfer.hpp"
#include "memory_pair.hpp"

namespace tcpip::bench {
namespace {

using namespace std::chrono_literals;

void BM_StackToStackBulk(benchmark::State& state) {
    auto pair = MemoryPair::create();
    if (!pair) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    const FullAddress server{.nic = 1, .address = MemoryPair::address_b, .port = 5001};
    auto listener = (*pair)->b().listen_for_tests(server);
    if (!listener) {
        state.SkipWithError("listen failed");
        return;
    }
    std::expected<std::shared_ptr<TcpConnection>, Error> accepted =
        std::unexpected(Error{Errc::closed});
    {
        std::jthread acceptor([&] { accepted = (*listener)->accept(); });
        auto dialed = (*pair)->a().dial(server, std::chrono::steady_clock::now() + 10s);
        if (!dialed) {
            (*listener)->close();
            state.SkipWithError(dialed.error().message().c_str());
            return;
        }
        acceptor.join();
        if (!accepted) {
            state.SkipWithError("accept failed");
            return;
        }
        const std::shared_ptr<TcpConnection> client = *dialed;

        const CpuPerMegabyte cpu;
        for (auto _ : state) {
            bool sent = false;
            std::jthread sender([&] { sent = stack_send(*client, bytes_per_iteration); });
            if (!stack_receive(**accepted, bytes_per_iteration)) {
                client->close();
                state.SkipWithError("receive failed");
                break;
            }
            sender.join();
            if (!sent) {
                state.SkipWithError("send failed");
                break;
            }
        }
        cpu.report(state, bytes_per_iteration);
        client->close();
    }
    (*accepted)->close();
}

BENCHMARK(BM_StackToStackBulk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace tcpip::bench
