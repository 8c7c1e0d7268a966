#pragma once

// One stack on a link queue that the test drives by hand: it injects packets
// and takes what the stack sends.

#include <memory>
#include <vector>

#include "crafted_packets.hpp"
#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"

namespace tcpip::testing {

inline constexpr Ipv4Address kTunnel{{10, 7, 0, 2}};
inline constexpr Ipv4Address kPeer{{10, 7, 0, 1}};

class SingleStack {
  public:
    explicit SingleStack(const StackOptions& options = {})
        : link_(LinkQueue::create(512, 1420)), stack_(Stack::create(options)) {
        (void)stack_->create_nic(1, link_);
        (void)stack_->add_address(1, kTunnel);
        stack_->set_default_route(1);
    }

    Stack& stack() { return *stack_; }
    LinkQueue& link() { return *link_; }
    void inject(std::span<const std::byte> packet) { link_->inject_inbound(packet); }

    /// Whatever the stack has queued right now, without waiting.
    std::vector<Bytes> sent() {
        std::stop_source stopped;
        stopped.request_stop();
        return read(stopped.get_token());
    }
    /// Waits for at least one packet (bounded by `stop`).
    std::vector<Bytes> wait_sent(std::stop_token stop) { return read(stop); }

  private:
    std::vector<Bytes> read(std::stop_token stop) {
        constexpr std::size_t kBatch = 600;
        std::vector<Bytes> storage(kBatch, Bytes(2048));
        std::vector<std::span<std::byte>> bufs(storage.begin(), storage.end());
        std::vector<std::size_t> sizes(kBatch);
        const std::size_t n = link_->read_outbound(bufs, sizes, stop);
        storage.resize(n);
        for (std::size_t i = 0; i < n; ++i) storage[i].resize(sizes[i]);
        return storage;
    }

    std::shared_ptr<LinkQueue> link_;
    std::unique_ptr<Stack> stack_;
};

}  // namespace tcpip::testing
