#pragma once

// One stack on a link queue that the test drives by hand: it injects packets
// and takes what the stack sends.

#include <memory>
#include <optional>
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
    /// Injects `packet`: into the open InboundRun's batch, or as a batch of
    /// its own.
    void inject(std::span<const std::byte> packet) {
        if (batch_ != nullptr) {
            link_->inject_inbound(packet, *batch_);
        } else {
            link_->inject_inbound(packet);
        }
    }
    /// A batch that lives as long as the stack and holds acknowledgements for
    /// its flush(), as the engine's receiving thread does between waits.
    Batch& flushing() { return flushing_; }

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
        // The buffers outlive the call: a test that polls every millisecond
        // of a long run would otherwise spend it allocating them.
        constexpr std::size_t kBatch = 600;
        if (storage_.empty()) {
            storage_.assign(kBatch, Bytes(2048));
            bufs_.assign(storage_.begin(), storage_.end());
            sizes_.resize(kBatch);
        }
        const std::size_t n = link_->read_outbound(bufs_, sizes_, stop);
        std::vector<Bytes> packets(n);
        for (std::size_t i = 0; i < n; ++i)
            packets[i].assign(storage_[i].begin(), storage_[i].begin() + sizes_[i]);
        return packets;
    }

    friend class InboundRun;

    std::shared_ptr<LinkQueue> link_;
    std::unique_ptr<Stack> stack_;
    Batch* batch_ = nullptr;
    Batch flushing_{nullptr, Batch::Acks::to_flush};
    std::vector<Bytes> storage_;
    std::vector<std::span<std::byte>> bufs_;
    std::vector<std::size_t> sizes_;
};

/// For its lifetime, what the test injects into `host` is one run of a batch:
/// of a batch of its own, whose acknowledgements wait for the run's end, or of
/// `batch`. The run ends with it.
class InboundRun {
  public:
    explicit InboundRun(SingleStack& host)
        : host_(host), batch_(&own_.emplace(nullptr, Batch::Acks::to_run_end)) {
        host_.batch_ = batch_;
    }
    InboundRun(SingleStack& host, Batch& batch) : host_(host), batch_(&batch) {
        host_.batch_ = batch_;
    }
    ~InboundRun() {
        host_.batch_ = nullptr;
        batch_->end_run();
    }
    InboundRun(const InboundRun&) = delete;
    InboundRun& operator=(const InboundRun&) = delete;

  private:
    SingleStack& host_;
    std::optional<Batch> own_;
    Batch* batch_;
};

}  // namespace tcpip::testing
