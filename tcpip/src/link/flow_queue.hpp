#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tcpip {

/// Outbound packets waiting for the link, kept per flow and taken round robin,
/// one packet per flow in turn, so a connection with a packet or two waiting
/// (a connection request, an acknowledgement, a short answer) is not held
/// behind a bulk transfer's backlog. Packets of one flow keep their order.
/// Fixed capacity; no allocation after construction. Not locked: its owner is.
class FlowQueue {
  public:
    struct Packet {
        std::unique_ptr<std::byte[]> data;
        std::size_t length = 0;
    };

    explicit FlowQueue(std::size_t capacity);

    std::size_t size() const { return size_; }
    bool full() const { return size_ == entries_.size(); }

    /// Queues `packet` behind the earlier packets of `flow`. Requires !full().
    void push(Packet packet, std::uint32_t flow);
    /// The next packet in turn. Requires size() > 0.
    Packet pop();

    /// The flow of an IPv4 packet: its addresses and, for TCP and UDP, its
    /// ports. Anything shorter than an IPv4 header is flow 0.
    static std::uint32_t flow_of(std::span<const std::byte> packet);

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    /// Flows fold into this many lanes; two flows in one lane share its turn.
    static constexpr std::size_t kLanes = 64;

    struct Entry {
        Packet packet;
        std::uint32_t next = kNone;
    };
    struct Lane {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
        std::uint32_t next_turn = kNone;  ///< the lane after this one in the turn order
        bool waiting = false;             ///< in the turn order
    };

    void wait_turn(std::uint32_t lane);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    std::array<Lane, kLanes> lanes_;
    std::uint32_t turn_head_ = kNone;
    std::uint32_t turn_tail_ = kNone;
    std::size_t size_ = 0;
};

}  // namespace tcpip
