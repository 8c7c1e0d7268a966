#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "handshake_queue.hpp"
#include "index_table.hpp"
#include "keypair.hpp"
#include "packet_batch.hpp"
#include "peer.hpp"
#include "peer_sessions.hpp"
#include "peer_table.hpp"
#include "sender.hpp"
#include "wg/bind.hpp"
#include "wg/engine_clock.hpp"
#include "wg/logger.hpp"
#include "wg/tun.hpp"

namespace wg {

/// The receive side: a receive thread's loop, and the batch it takes each
/// time. Handshake messages go to the handshake queue; transport datagrams
/// are opened in place, checked against the replay window and the peer's
/// allowed prefixes, their peers settled (endpoint, counters, timers,
/// confirmed sessions), and their packets written to the packet device in
/// one call per batch.
///
/// Owns nothing shared; each thread brings its own Scratch. Borrows the
/// packet device (a writer per thread), the bind (its batch size), the peer
/// table (read, shared lock once per batch), the index table (read), the
/// handshake queue, the sender (what the batch makes due), the sessions (a
/// confirmed key pair), the logger and the clock.
class Receiver {
  public:
    /// A receive thread's per-batch work lists.
    struct Scratch {
        Scratch(std::size_t count, std::unique_ptr<TunWriter> device_writer)
            : writer(std::move(device_writer)) {
            to_write.reserve(count);
            peers.reserve(count);
        }
        /// This thread's way into the packet device.
        std::unique_ptr<TunWriter> writer;
        std::vector<std::span<const std::byte>> to_write;
        /// Peers touched by this batch and what happened to them.
        struct PeerEvents {
            std::shared_ptr<Peer> peer;
            std::size_t last_source = 0;  ///< the batch slot of its latest datagram
            std::shared_ptr<Keypair> to_confirm;
            std::uint64_t rx_bytes = 0;
            bool data = false;
            bool keepalive_received = false;
            bool rekey = false;
        };
        std::vector<PeerEvents> peers;
    };

    Receiver(TunDevice& tun, Bind& bind, const PeerTable& peers, const IndexTable& indices,
             HandshakeQueue& handshakes, Sender& sender, PeerSessions& sessions, const Logger& log,
             const EngineClock& clock);

    /// A receive thread: takes batches from `receive` until `stop`, the bind
    /// closing, or too many failures in a row.
    void run(std::stop_token stop, const ReceiveFunc& receive);
    /// Hands the batch's handshake messages to the handshake queue, opens its
    /// transport datagrams, settles the peers they came from, then writes
    /// their packets to the packet device in one call.
    void receive_batch(PacketBatch& batch, std::size_t count, Scratch& scratch);

  private:
    /// What a batch has looked up and locked so far.
    struct Run;
    /// One transport datagram (batch slot `slot`), under the peers lock:
    /// opened in place and checked, noted in its peer's events, and its
    /// packet listed for the packet device if it carries one it may.
    void receive_transport(std::span<std::uint8_t> datagram, std::size_t slot, TimePoint now,
                           Run& run, Scratch& scratch);
    /// The length of the IP packet in `plain`, decrypted from `peer`; 0 for a
    /// keepalive, a malformed packet, or one whose source `peer` may not use.
    std::size_t deliverable_length(const Peer& peer, std::span<const std::uint8_t> plain) const;
    /// Endpoints, counters, timers, confirmed sessions and rekeys of the
    /// peers the batch heard from.
    void settle_received_peers(PacketBatch& batch, Scratch& scratch);

    TunDevice& tun_;
    Bind& bind_;
    const PeerTable& peers_;
    const IndexTable& indices_;
    HandshakeQueue& handshakes_;
    Sender& sender_;
    PeerSessions& sessions_;
    const Logger& log_;
    const EngineClock& clock_;
};

}  // namespace wg
