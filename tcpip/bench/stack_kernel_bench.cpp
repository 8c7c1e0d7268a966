// Bulk TCP between the stack and the Linux kernel over a TUN device in a
// namespace of its own, each way. CPU per megabyte counts the whole process:
// the stack, the pumps, and the kernel's work done in their system calls.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "bulk_transfer.hpp"
#include "kernel_link.hpp"
#include "kernel_sockets.hpp"

namespace tcpip::bench {
namespace {

using namespace std::chrono_literals;
using systest::KernelLink;
using systest::KernelListener;
using systest::UniqueFd;

bool kernel_send(int fd, std::uint64_t total) {
    static const std::vector<char> chunk(256 * 1024, 'k');
    for (std::uint64_t sent = 0; sent < total;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        const auto n = ::send(fd, chunk.data(), size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool kernel_receive(int fd, std::uint64_t total) {
    std::vector<char> buffer(256 * 1024);
    for (std::uint64_t got = 0; got < total;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        got += static_cast<std::uint64_t>(n);
    }
    return true;
}

enum Direction : std::int64_t { kernel_to_stack = 0, stack_to_kernel = 1 };

void BM_StackKernelBulk(benchmark::State& state) {
    const auto direction = static_cast<Direction>(state.range(0));
    state.SetLabel(direction == kernel_to_stack ? "kernel_to_stack" : "stack_to_kernel");
    auto link = KernelLink::create();
    if (!link) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    auto listener = KernelListener::open((*link)->ns(), KernelLink::kernel_address);
    if (!listener) {
        state.SkipWithError("kernel listener failed");
        return;
    }
    auto dialed = (*link)->stack().dial((*link)->kernel_endpoint(listener->port),
                                        std::chrono::steady_clock::now() + 30s);
    if (!dialed) {
        state.SkipWithError(dialed.error().message().c_str());
        return;
    }
    TcpConnection& conn = **dialed;
    UniqueFd peer = listener->accept();
    if (!peer.valid()) {
        state.SkipWithError("kernel accept failed");
        return;
    }

    const CpuPerMegabyte cpu;
    for (auto _ : state) {
        bool kernel_ok = false, stack_ok = false;
        {
            std::jthread kernel_side([&] {
                kernel_ok = direction == kernel_to_stack
                                ? kernel_send(peer.get(), bytes_per_iteration)
                                : kernel_receive(peer.get(), bytes_per_iteration);
            });
            stack_ok = direction == kernel_to_stack ? stack_receive(conn, bytes_per_iteration)
                                                    : stack_send(conn, bytes_per_iteration);
            if (!stack_ok) ::shutdown(peer.get(), SHUT_RDWR);
        }
        if (!kernel_ok || !stack_ok) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    cpu.report(state, bytes_per_iteration);
    conn.close();
}

BENCHMARK(BM_StackKernelBulk)
    ->Arg(kernel_to_stack)
    ->Arg(stack_to_kernel)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
}  // namespace tcpip::bench
