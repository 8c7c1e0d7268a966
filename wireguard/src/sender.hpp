#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "index_table.hpp"
#include "packet_room.hpp"
#include "peer.hpp"
#include "peer_table.hpp"
#include "wg/bind.hpp"
#include "wg/engine_clock.hpp"
#include "wg/error.hpp"
#include "wg/logger.hpp"
#include "wg/tun.hpp"

namespace wg {

/// The send side: reads the packet device, routes each packet by destination
/// through the allowed prefixes, seals it in place with its peer's current
/// key pair and sends one transport call per peer and batch; keepalives,
/// staged packets and handshake initiations.
///
/// Owns the outbound lock that keeps lent packets in the packet device's
/// order, and send_waiting()'s lists. Borrows the packet device, the bind,
/// the peer table (read, shared lock once per batch), the index table (the
/// initiations' indices), the logger and the clock.
class Sender {
  public:
    /// A thread's lists for routing and sealing one batch (reused, so no
    /// allocation once warm).
    struct Scratch {
        struct Group {
            Peer* peer = nullptr;
            std::vector<std::span<std::uint8_t>> packets;
            std::vector<std::size_t> sizes;
        };
        std::vector<Group> groups;
        std::size_t used = 0;
        std::vector<std::span<const std::byte>> datagrams;
    };
    /// A thread's lists for packets a lending device lends (reused).
    struct LendScratch {
        explicit LendScratch(std::size_t count)
            : lent(std::max<std::size_t>(count, 1)), sizes(lent.size()), buffers(lent.size()) {
            send.datagrams.reserve(lent.size());
        }
        std::vector<std::span<std::byte>> lent;
        std::vector<std::size_t> sizes;
        std::vector<std::span<std::uint8_t>> buffers;
        Scratch send;
    };

    Sender(TunDevice& tun, Bind& bind, const PeerTable& peers, IndexTable& indices,
           const Logger& log, const EngineClock& clock);

    /// The packet device reader: reads, routes and sends until `stop`, or
    /// until a read fails; returns that error (logged unless the device was
    /// closed), or nothing when stopped.
    std::optional<Error> read_packets(std::stop_token stop);
    /// Takes every packet a lending device holds, without waiting, and seals
    /// and sends them where they lie. Serialised by outbound_mu_, so packets
    /// leave in the order the device queued them, whichever thread drains.
    void send_lent(LendScratch& scratch);
    /// send_lent() on the caller's thread with the sender's own lists; does
    /// nothing with a device that does not lend.
    void send_waiting();

    /// Sends a keepalive, or whatever is staged, or starts a handshake if there is no session.
    void send_keepalive(Peer& peer);
    /// Encrypts and sends the staged packets if a session can send; else starts a handshake.
    void send_staged(Peer& peer);
    /// Sends a handshake initiation (at most one per rekey timeout).
    void initiate_handshake(Peer& peer, bool retry);
    /// Sends one handshake message (`what` names it in the log) to the peer's endpoint.
    void send_handshake_bytes(Peer& peer, std::span<const std::uint8_t> bytes,
                              std::string_view what);

  private:
    std::optional<Error> copying_reader(std::stop_token stop, std::size_t batch_size);
    std::optional<Error> lending_reader(std::stop_token stop, std::size_t batch_size);
    /// Routes and sends one batch: buffers[i] holds header room, then a packet
    /// of sizes[i] bytes, then room for padding and the tag.
    void read_batch(std::span<const std::span<std::uint8_t>> buffers,
                    std::span<const std::size_t> sizes, Scratch& scratch);
    /// Seals packets (each [header room | plain text], room for padding and
    /// tag behind) with the peer's current key pair and sends them in one
    /// call. False if no key pair can send; nothing was sent then.
    bool seal_and_send(Peer& peer, std::span<const std::span<std::uint8_t>> packets,
                       std::span<const std::size_t> plain_sizes,
                       std::vector<std::span<const std::byte>>& datagrams);

    TunDevice& tun_;
    Bind& bind_;
    const PeerTable& peers_;
    IndexTable& indices_;
    const Logger& log_;
    const EngineClock& clock_;
    std::size_t mtu_ = 1420;

    std::mutex outbound_mu_;
    /// send_waiting's lists, used only under outbound_mu_; set when the device lends.
    std::optional<LendScratch> waiting_scratch_;
};

}  // namespace wg
