#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "process_cpu.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip::bench {

constexpr std::uint64_t bytes_per_iteration = 32ull * 1024 * 1024;

/// Writes `total` bytes through a stack connection, in 256 KiB chunks.
inline bool stack_send(TcpConnection& conn, std::uint64_t total, std::stop_token stop = {}) {
    static const std::vector<std::byte> chunk(256 * 1024, std::byte{0x5a});
    for (std::uint64_t sent = 0; sent < total;) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        if (!conn.write_all(std::span(chunk).first(size), stop)) return false;
        sent += size;
    }
    return true;
}

/// Reads exactly `total` bytes from a stack connection.
inline bool stack_receive(TcpConnection& conn, std::uint64_t total, std::stop_token stop = {}) {
    std::vector<std::byte> buffer(256 * 1024);
    for (std::uint64_t got = 0; got < total;) {
        const auto n = conn.read(buffer, stop);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

/// Measures the process CPU spent over the benchmark's iterations and reports
/// throughput and CPU milliseconds per megabyte (10^6 bytes) moved.
class CpuPerMegabyte {
  public:
    CpuPerMegabyte()
        : start_(process_cpu_seconds()), wall_start_(std::chrono::steady_clock::now()) {}

    void report(benchmark::State& state, std::uint64_t bytes_each) const {
        const double cpu = process_cpu_seconds() - start_;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start_;
        const auto bytes =
            static_cast<double>(state.iterations()) * static_cast<double>(bytes_each);
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
        state.counters["cpu_ms_per_MB"] = bytes > 0 ? cpu * 1e3 / (bytes / 1e6) : 0.0;
        // How many of the machine's cores the transfer kept busy on average.
        state.counters["cores_busy"] = wall.count() > 0 ? cpu / wall.count() : 0.0;
    }

  private:
    double start_;
    std::chrono::steady_clock::time_point wall_start_;
};

}  // namespace tcpip::bench
