#pragma once

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"

namespace tcpip::bench {

/// Two stacks whose links are joined in memory: each one's outbound packets
/// are injected into the other by a pump thread, a batch per wake-up.
class MemoryPair {
  public:
    static constexpr Ipv4Address address_a{.bytes = {10, 88, 0, 1}};
    static constexpr Ipv4Address address_b{.bytes = {10, 88, 0, 2}};

    static std::expected<std::unique_ptr<MemoryPair>, std::string> create() {
        auto pair = std::make_unique<MemoryPair>();
        for (auto& [side, address] :
             {std::pair{&pair->a_, address_a}, std::pair{&pair->b_, address_b}}) {
            side->queue = LinkQueue::create(512, 1420);
            side->stack = Stack::create();
            if (auto nic = side->stack->create_nic(1, side->queue); !nic) {
                return std::unexpected(nic.error().message());
            }
            if (auto added = side->stack->add_address(1, address); !added) {
                return std::unexpected(added.error().message());
            }
            side->stack->set_default_route(1);
        }
        pair->a_to_b_ = std::jthread(
            [p = pair.get()](std::stop_token stop) { pump(stop, *p->a_.queue, *p->b_.queue); });
        pair->b_to_a_ = std::jthread(
            [p = pair.get()](std::stop_token stop) { pump(stop, *p->b_.queue, *p->a_.queue); });
        return pair;
    }

    MemoryPair() = default;
    MemoryPair(const MemoryPair&) = delete;
    MemoryPair& operator=(const MemoryPair&) = delete;
    ~MemoryPair() {
        a_to_b_.request_stop();
        b_to_a_.request_stop();
        if (a_to_b_.joinable()) a_to_b_.join();
        if (b_to_a_.joinable()) b_to_a_.join();
        for (Side* side : {&a_, &b_}) {
            if (side->queue) side->queue->close();
            side->stack.reset();
        }
    }

    Stack& a() { return *a_.stack; }
    Stack& b() { return *b_.stack; }

  private:
    struct Side {
        std::shared_ptr<LinkQueue> queue;
        std::unique_ptr<Stack> stack;
    };

    static void pump(std::stop_token stop, LinkQueue& from, LinkQueue& to) {
        constexpr std::size_t batch = 64;
        constexpr std::size_t room = 2048;
        std::vector<std::byte> storage(batch * room);
        std::array<std::span<std::byte>, batch> bufs;
        std::array<std::size_t, batch> sizes{};
        for (std::size_t i = 0; i < batch; ++i)
            bufs[i] = std::span(storage).subspan(i * room, room);
        while (!stop.stop_requested()) {
            const std::size_t n = from.read_outbound(bufs, sizes, stop);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) to.inject_inbound(bufs[i].first(sizes[i]));
        }
    }

    Side a_;
    Side b_;
    std::jthread a_to_b_;
    std::jthread b_to_a_;
};

}  // namespace tcpip::bench
