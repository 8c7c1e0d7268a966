#pragma once

// Two stacks joined in memory by a pump thread per direction, with optional
// loss, reordering, duplication and a drop filter. Deterministic per seed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"

namespace tcpip::testing {

inline constexpr Ipv4Address kAddressA{{10, 0, 0, 1}};
inline constexpr Ipv4Address kAddressB{{10, 0, 0, 2}};

struct Impairment {
    double loss = 0;
    double reorder = 0;
    double duplicate = 0;
};

/// One direction of the wire.
class Pump {
  public:
    using Filter = std::function<bool(std::span<const std::byte>)>;  // true: drop

    Pump(std::shared_ptr<LinkQueue> from, std::shared_ptr<LinkQueue> to, unsigned seed)
        : from_(std::move(from)), to_(std::move(to)), random_(seed) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Pump() {
        thread_.request_stop();
        thread_.join();
    }

    void set_impairment(Impairment i) {
        std::lock_guard lock(mutex_);
        impairment_ = i;
    }
    void set_filter(Filter f) {
        std::lock_guard lock(mutex_);
        filter_ = std::move(f);
    }
    std::size_t carried() const { return carried_.load(); }

  private:
    void run(std::stop_token stop) {
        constexpr std::size_t kBatch = 64;
        std::vector<std::vector<std::byte>> storage(kBatch, std::vector<std::byte>(2048));
        std::vector<std::span<std::byte>> bufs(storage.begin(), storage.end());
        std::vector<std::size_t> sizes(kBatch);
        std::vector<std::byte> held;
        while (!stop.stop_requested()) {
            const std::size_t n = from_->read_outbound(bufs, sizes, stop);
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<const std::byte> packet(storage[i].data(), sizes[i]);
                Impairment imp;
                Filter filter;
                {
                    std::lock_guard lock(mutex_);
                    imp = impairment_;
                    filter = filter_;
                }
                if (filter && filter(packet)) continue;
                if (chance(imp.loss)) continue;
                if (held.empty() && chance(imp.reorder)) {
                    held.assign(packet.begin(), packet.end());
                    continue;
                }
                deliver(packet);
                if (chance(imp.duplicate)) deliver(packet);
                if (!held.empty()) {
                    deliver(held);
                    held.clear();
                }
            }
            if (!held.empty() && n == 0) {
                deliver(held);
                held.clear();
            }
        }
    }
    void deliver(std::span<const std::byte> packet) {
        ++carried_;
        to_->inject_inbound(packet);
    }
    bool chance(double p) {
        if (p <= 0) return false;
        return std::uniform_real_distribution<double>(0, 1)(random_) < p;
    }

    std::shared_ptr<LinkQueue> from_;
    std::shared_ptr<LinkQueue> to_;
    std::mt19937 random_;
    std::mutex mutex_;
    Impairment impairment_;
    Filter filter_;
    std::atomic<std::size_t> carried_{0};
    std::jthread thread_;
};

/// Stacks A (10.0.0.1) and B (10.0.0.2) and the wire between them.
class StackPair {
  public:
    explicit StackPair(const StackOptions& options = {}, unsigned seed = 1)
        : link_a_(LinkQueue::create(512, 1420)),
          link_b_(LinkQueue::create(512, 1420)),
          a_(make(options, link_a_, kAddressA)),
          b_(make(options, link_b_, kAddressB)),
          a_to_b_(link_a_, link_b_, seed),
          b_to_a_(link_b_, link_a_, seed + 1) {}

    Stack& a() { return *a_; }
    Stack& b() { return *b_; }
    Pump& a_to_b() { return a_to_b_; }
    Pump& b_to_a() { return b_to_a_; }
    void impair(Impairment i) {
        a_to_b_.set_impairment(i);
        b_to_a_.set_impairment(i);
    }

  private:
    static std::unique_ptr<Stack> make(const StackOptions& options,
                                       const std::shared_ptr<LinkQueue>& link,
                                       Ipv4Address address) {
        auto stack = Stack::create(options);
        if (!stack->create_nic(1, link)) return nullptr;
        if (!stack->add_address(1, address)) return nullptr;
        stack->set_default_route(1);
        return stack;
    }

    std::shared_ptr<LinkQueue> link_a_;
    std::shared_ptr<LinkQueue> link_b_;
    std::unique_ptr<Stack> a_;
    std::unique_ptr<Stack> b_;
    // Declared last: the pumps stop before the stacks and links go away.
    Pump a_to_b_;
    Pump b_to_a_;
};

inline std::chrono::steady_clock::time_point in_seconds(int s) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

/// Deterministic test content.
inline std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
    std::vector<std::byte> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::byte>(x >> 24);
    }
    return v;
}

/// Reads until end of stream or failure; returns the bytes and the final status.
inline std::pair<std::vector<std::byte>, std::optional<Error>> read_to_end(TcpConnection& c) {
    std::vector<std::byte> out;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto r = c.read(buf);
        if (!r) return {out, r.error()};
        if (*r == 0) return {out, std::nullopt};
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
}

}  // namespace tcpip::testing
