#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tcpip::tcp {

inline constexpr std::uint8_t kWindowScale = 7;
inline constexpr int kMaxRetransmissions = 15;
inline constexpr std::uint32_t kDefaultMss = 536;
inline constexpr std::size_t kInitialSendBuffer = 64 * 1024;
inline constexpr std::size_t kMaxSendBuffer = 4 * 1024 * 1024;
/// A new connection's send buffer while the stack's buffer budget is spent.
inline constexpr std::size_t kLeastSendBuffer = 16 * 1024;
inline constexpr std::size_t kInitialReceiveBuffer = 64 * 1024;
inline constexpr std::size_t kMaxReceiveBuffer = 4 * 1024 * 1024;
/// A new connection's receive buffer while the budget is spent: still more
/// than the window its SYN offers (twenty segments).
inline constexpr std::size_t kLeastReceiveBuffer = 32 * 1024;
inline constexpr std::size_t kMaxOutOfOrderRanges = 64;
/// In-order segments a batch may leave unacknowledged before an
/// acknowledgement goes out in its middle (see Connection::ack_bound_reached).
inline constexpr int kMaxSegmentsPerHeldAck = 64;
/// The receive buffer grows with the peer's rate, measured over a round trip
/// but never over less than this.
inline constexpr std::chrono::milliseconds kMinReceiveRatePeriod{20};
/// Challenge acknowledgements (RFC 5961) a connection sends per second at
/// most, each connection counting its own.
inline constexpr int kMaxChallengeAcksPerSecond = 10;
inline constexpr std::chrono::seconds kMaxPersistInterval{60};
/// What a tail-loss probe allows for a peer's delayed acknowledgement of a
/// lone segment (RFC 8985 7.2, WCDelAckT).
inline constexpr std::chrono::milliseconds kWorstCaseDelayedAck{200};
/// Paced new data leaves in bursts of this much time's worth.
inline constexpr std::chrono::milliseconds kPacingBurst{2};

}  // namespace tcpip::tcp
