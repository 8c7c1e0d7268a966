#pragma once

#include <cstddef>

#include "aead.hpp"
#include "messages.hpp"
#include "wg/tun.hpp"

namespace wg {

/// Room kept in front of every packet for the transport header.
inline constexpr std::size_t kHeaderRoom = TransportLayout::header_size;
/// Room for a packet read from the packet device.
inline constexpr std::size_t kMaxPacket = 2000;
/// A packet buffer: header room, the packet, then padding and the tag.
inline constexpr std::size_t kPacketBufferSize = kHeaderRoom + kMaxPacket + 16 + kAeadTagSize;

static_assert(kTunHeadroom == kHeaderRoom, "a lent packet's head room is the transport header");
static_assert(kTunTailroom >= 15 + kAeadTagSize, "a lent packet's tail room holds padding and tag");

}  // namespace wg
