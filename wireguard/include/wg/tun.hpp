#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "wg/error.hpp"

namespace wg {

/// Events a packet device reports to the engine.
enum class TunEvent : int { up = 1, down = 2, mtu_update = 4 };

/// Room the engine needs around an outbound packet to seal it where it lies:
/// the transport header in front; padding to 16 bytes and the tag behind.
inline constexpr std::size_t kTunHeadroom = 16;
inline constexpr std::size_t kTunTailroom = 32;

/// What one receiving thread hands decrypted packets through. The device may
/// hold back what the writes make it queue (acknowledgements for the streams
/// the packets carry) until flush, which the thread calls before it waits for
/// more. With a lending device, the engine lends what write and flush queued
/// right after each.
class TunWriter {
  public:
    virtual ~TunWriter() = default;
    /// As TunDevice::write.
    virtual std::expected<std::size_t, Error> write(
        std::span<const std::span<const std::byte>> packets, std::size_t offset) = 0;
    virtual std::expected<void, Error> flush() = 0;
};

/// The packet device the engine reads clear-text packets from and writes
/// decrypted packets to. Batched: one call moves as many packets as are ready.
class TunDevice {
  public:
    virtual ~TunDevice() = default;

    /// Blocks until at least one outbound packet is ready, then copies up to
    /// bufs.size() packets, packet i into bufs[i] from `offset` on (cut to the
    /// room there), and its length into sizes[i]. Returns the packet count.
    /// Once closed: Error::Kind::closed with text "file already closed".
    virtual std::expected<std::size_t, Error> read(std::span<const std::span<std::byte>> bufs,
                                                   std::span<std::size_t> sizes,
                                                   std::size_t offset) = 0;

    /// Optional reading without a copy. A device that returns true keeps every
    /// outbound packet in memory of its own with kTunHeadroom writable bytes
    /// before it and kTunTailroom after it, and supports wait_lendable, lend
    /// and give_back. Packets it queues while a write or a writer's flush runs
    /// may wake no one: the engine lends them, without waiting, right after.
    virtual bool lends() const { return false; }

    /// Blocks until an outbound packet waits; once closed, Error::Kind::closed
    /// with text "file already closed".
    virtual std::expected<void, Error> wait_lendable() {
        return std::unexpected(Error::other("packet device does not lend"));
    }

    /// Lends up to packets.size() waiting packets (0 when none waits):
    /// packets[i] is the writable span from kTunHeadroom bytes before packet i
    /// to kTunTailroom bytes after it, sizes[i] the packet's length. One thread
    /// at a time lends, and gives back before anyone lends again.
    virtual std::expected<std::size_t, Error> lend(std::span<std::span<std::byte>> packets,
                                                   std::span<std::size_t> sizes) {
        (void)packets;
        (void)sizes;
        return std::unexpected(Error::other("packet device does not lend"));
    }

    /// Ends the last lend: the spans it gave are the device's again.
    virtual void give_back() {}

    /// Hands decrypted packets over: packet i is packets[i] from `offset` to its
    /// end. The device keeps no reference to the bytes after it returns.
    /// Returns the number of packets taken.
    virtual std::expected<std::size_t, Error> write(
        std::span<const std::span<const std::byte>> packets, std::size_t offset) = 0;

    /// A writer for one receiving thread. This one writes through write() and
    /// holds nothing back.
    virtual std::unique_ptr<TunWriter> open_writer();

    virtual std::expected<int, Error> mtu() = 0;

    /// Blocks until the next device event, or returns nullopt once `stop` is
    /// requested (or the device will report no more events).
    virtual std::optional<TunEvent> next_event(std::stop_token stop) = 0;

    virtual std::expected<void, Error> close() = 0;

    /// How many packets one read or write call is worth offering.
    virtual std::size_t batch_size() const = 0;
};

}  // namespace wg
