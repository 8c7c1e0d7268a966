#include "link/flow_queue.hpp"

#include <utility>

namespace tcpip {

namespace {

std::uint32_t load_be32(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint32_t>(bytes[at]) << 24 |
           std::to_integer<std::uint32_t>(bytes[at + 1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[at + 2]) << 8 |
           std::to_integer<std::uint32_t>(bytes[at + 3]);
}

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

}  // namespace

FlowQueue::FlowQueue(std::size_t capacity) : entries_(capacity) {
    free_.reserve(capacity);
    for (std::size_t i = capacity; i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
}

void FlowQueue::push(Packet packet, std::uint32_t flow) {
    const std::uint32_t index = free_.back();
    free_.pop_back();
    entries_[index] = {std::move(packet), kNone};
    const auto lane_index = static_cast<std::uint32_t>(flow % kLanes);
    Lane& lane = lanes_[lane_index];
    if (lane.tail == kNone) {
        lane.head = index;
    } else {
        entries_[lane.tail].next = index;
    }
    lane.tail = index;
    if (!lane.waiting) wait_turn(lane_index);
    ++size_;
}

FlowQueue::Packet FlowQueue::pop() {
    const std::uint32_t lane_index = turn_head_;
    Lane& lane = lanes_[lane_index];
    turn_head_ = lane.next_turn;
    if (turn_head_ == kNone) turn_tail_ = kNone;
    lane.next_turn = kNone;
    lane.waiting = false;

    const std::uint32_t index = lane.head;
    Entry& entry = entries_[index];
    lane.head = entry.next;
    if (lane.head == kNone) {
        lane.tail = kNone;
    } else {
        wait_turn(lane_index);  // its next packet waits for the other lanes' turns
    }
    Packet packet = std::move(entry.packet);
    entry.next = kNone;
    free_.push_back(index);
    --size_;
    return packet;
}

void FlowQueue::wait_turn(std::uint32_t lane_index) {
    Lane& lane = lanes_[lane_index];
    lane.waiting = true;
    lane.next_turn = kNone;
    if (turn_tail_ == kNone) {
        turn_head_ = lane_index;
    } else {
        lanes_[turn_tail_].next_turn = lane_index;
    }
    turn_tail_ = lane_index;
}

std::uint32_t FlowQueue::flow_of(std::span<const std::byte> packet) {
    if (packet.size() < 20) return 0;
    const std::size_t header = (std::to_integer<std::size_t>(packet[0]) & 0x0f) * 4;
    const auto protocol = std::to_integer<std::uint8_t>(packet[9]);
    std::uint32_t ports = 0;
    if ((protocol == kTcp || protocol == kUdp) && header >= 20 && packet.size() >= header + 4) {
        ports = load_be32(packet, header);
    }
    // Multiplicative mixing, so that neighbouring ports land in different lanes.
    std::uint32_t key = load_be32(packet, 12) * 0x9e3779b1u;
    key ^= load_be32(packet, 16) * 0x85ebca6bu;
    key ^= ports * 0xc2b2ae35u;
    key ^= protocol;
    return key ^ (key >> 16);
}

}  // namespace tcpip
