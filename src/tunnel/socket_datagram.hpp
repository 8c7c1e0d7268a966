#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "os_sockets.hpp"
#include "tunnel/coalesced_receive.hpp"
#include "tunnel/envio_segmentado.hpp"
#include "tunnel/udp_address.hpp"
#include "wg/bind.hpp"
#include "wg/error.hpp"

namespace quro {

/// One IPv4 UDP socket with batched sends and receives: the operating-system
/// seam of the transport. Sends and one receiver may run at the same time.
/// `close` wakes a blocked receiver, waits until no call is inside the socket
/// and only then releases the descriptor, so no call can ever reach a later
/// socket that happens to get the same descriptor.
class DatagramSocket {
  public:
    /// The most datagrams one kernel call moves.
    static constexpr std::size_t kBatch = 64;

    /// A socket bound to 0.0.0.0:`port` (0: the system picks a free port).
    static std::expected<std::shared_ptr<DatagramSocket>, wg::Error> open_ipv4(std::uint16_t port);

    /// Only open_ipv4 can make one.
    class Key {
        friend class DatagramSocket;
        Key() = default;
    };
    /// `coalesce_bytes`: the most bytes one coalesced receive may hold, where
    /// the system coalesces received datagrams; 0 where it does not.
    DatagramSocket(Key, os::SocketHandle fd, os::WakeEvent wake, std::uint16_t port, bool gso,
                   std::size_t coalesce_bytes = 0);
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    ~DatagramSocket();

    std::uint16_t local_port() const { return port_; }

    /// Sends every datagram to `to` (IPv4, or IPv6 mapped IPv4), in order,
    /// coalescing runs of equal-size datagrams into segmentation-offload sends
    /// where the kernel allows it.
    std::expected<void, wg::Error> send(std::span<const std::span<const std::byte>> datagrams,
                                        const UdpAddress& to);

    /// Blocks until at least one datagram has arrived; fills bufs[i],
    /// sizes[i] and from[i] for up to min(bufs.size(), kBatch) datagrams and
    /// returns the count. Each time it finds none waiting it calls
    /// `before_waiting` (if set), then blocks. After close: Error::Kind::closed.
    std::expected<std::size_t, wg::Error> receive(std::span<const std::span<std::byte>> bufs,
                                                  std::span<std::size_t> sizes,
                                                  std::span<UdpAddress> from,
                                                  const wg::BeforeWaiting& before_waiting = {});

    /// Idempotent. Returns the error of releasing the descriptor, if any.
    std::expected<void, wg::Error> close();

  private:
    class Use;

    /// What the shared code knows of the system: how many messages one send
    /// call carries and which of its error codes mean what.
    struct SystemTraits {
        std::size_t messages_per_send;
        /// Receive errors that say the socket itself is broken.
        std::span<const int> permanent_receive_errors;
        /// Send errors that refuse the segment size of an offload send.
        std::span<const int> offload_size_refusals;
        /// The send error that says the device cannot segment at all (0: none).
        int offload_device_refusal;
    };
    static const SystemTraits kSystem;

    /// The failure of one system send: the system's error code, or the socket
    /// closed while the send waited for room in its buffer.
    struct SendFailure {
        int code = 0;
        bool closed = false;
    };

    // Each system's own calls.
    /// Sends runs.size() messages (at most kSystem.messages_per_send) in one
    /// call: message i carries the next runs[i] datagrams of `datagrams`, for
    /// the system to cut at the first one's size where runs[i] > 1. Returns
    /// how many messages the system took, at least one.
    std::expected<std::size_t, SendFailure> send_messages(
        std::span<const std::span<const std::byte>> datagrams, std::span<const std::size_t> runs,
        const UdpAddress& to);
    /// receive() once admitted, with 0 < bufs.size() == sizes.size() ==
    /// from.size() <= kBatch.
    std::expected<std::size_t, wg::Error> receive_some(std::span<const std::span<std::byte>> bufs,
                                                       std::span<std::size_t> sizes,
                                                       std::span<UdpAddress> from,
                                                       const wg::BeforeWaiting& before_waiting);
    /// Wakes a receiver blocked in the system.
    void wake_receiver();
    /// Returns once no call is inside the socket any more.
    void wait_until_idle();
    /// Releases the socket and its wake-up; 0 or the error code of the socket's.
    int release();
    static std::string error_text(int code);

    // Shared by both systems.
    static wg::Error::Kind receive_error_kind(int code);
    static EnvioSegmentado::Recusa offload_refusal(int code);
    std::string local_text() const;
    wg::Error send_error(int code, const UdpAddress& to) const;
    wg::Error send_closed_error(const UdpAddress& to) const;
    wg::Error receive_error(int code) const;
    wg::Error receive_closed_error() const;

    static constexpr std::uint32_t kClosedBit = 0x8000'0000u;
    /// Both directions' socket buffers: larger ones absorb bursts.
    static constexpr int kSocketBufferBytes = 4 << 20;

    os::SocketHandle fd_;
    /// What wakes a blocked receiver, where the system needs one.
    os::WakeEvent wake_;
    std::uint16_t port_;
    /// Bit 31: closed; low bits: calls currently inside the socket.
    std::atomic<std::uint32_t> state_{0};
    EnvioSegmentado offload_;
    /// The datagrams of the last coalesced receive not yet handed out; none
    /// where the system does not coalesce.
    std::unique_ptr<CoalescedReceive> coalesced_;
};

}  // namespace quro
