#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wg/bind.hpp"
#include "wg/engine_clock.hpp"
#include "wg/error.hpp"
#include "wg/logger.hpp"
#include "wg/secret_text.hpp"
#include "wg/tun.hpp"

namespace wg {

/// A WireGuard device over a packet device and a datagram transport. It owns
/// its threads, starts down, and closes the packet device and the transport
/// when it is closed.
class Device {
  public:
    /// The device reads the time from `clock` (the monotonic clock if none).
    static std::unique_ptr<Device> create(std::shared_ptr<TunDevice> tun,
                                          std::shared_ptr<Bind> bind, Logger logger,
                                          std::shared_ptr<EngineClock> clock = nullptr);
    virtual ~Device() = default;

    /// Applies cross-platform configuration text ("key=value\n" lines). A
    /// failure's text reads "IPC error <negative code>: <description>".
    virtual std::expected<void, Error> ipc_set(std::string_view config) = 0;
    /// The status text in the same format. It holds the private key, so it
    /// comes in memory that is wiped when released.
    virtual std::expected<SecretText, Error> ipc_get() = 0;
    virtual std::expected<void, Error> up() = 0;
    /// `handler` runs whenever a peer is heard from again after a silence of
    /// several seconds (typically the new session after the path or the peer
    /// came back), from an engine thread: it must not block or call back into
    /// the device. Set it before the device is brought up.
    virtual void on_path_restored(std::function<void()> handler) = 0;
    virtual std::expected<void, Error> down() = 0;
    /// Points the peer whose public key is `public_key_hex` (64 hexadecimal
    /// digits) at `endpoint`, as a datagram from there would, and sends it a
    /// handshake initiation at once, ahead of the retry timer and of the one
    /// initiation per retry interval: for a user who learnt by other means
    /// that the peer moved. Sessions are kept. Fails for an unknown peer.
    virtual std::expected<void, Error> move_peer(std::string_view public_key_hex,
                                                 std::shared_ptr<Endpoint> endpoint) = 0;
    /// With a packet device that lends, seals and sends on the calling thread
    /// every packet the device holds, without waiting: for a thread that had
    /// the device queue packets without waking the reader (see the device's
    /// lends()). Does nothing with any other device.
    virtual void send_waiting() = 0;
    /// Closes the packet device, then the transport (waiting for the
    /// receivers), then removes the peers. Idempotent.
    virtual void close() = 0;
};

}  // namespace wg
