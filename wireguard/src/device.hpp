#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "allowed_ips.hpp"
#include "cookie.hpp"
#include "handshake_queue.hpp"
#include "index_table.hpp"
#include "ipc_error.hpp"
#include "noise.hpp"
#include "packet_batch.hpp"
#include "peer.hpp"
#include "timers.hpp"
#include "wg/device.hpp"

namespace wg {

/// Room kept in front of every packet for the transport header.
inline constexpr std::size_t kHeaderRoom = TransportLayout::header_size;
/// Room for a packet read from the packet device.
inline constexpr std::size_t kMaxPacket = 2000;
/// A packet buffer: header room, the packet, then padding and the tag.
inline constexpr std::size_t kPacketBufferSize = kHeaderRoom + kMaxPacket + 16 + kAeadTagSize;

static_assert(kTunHeadroom == kHeaderRoom, "a lent packet's head room is the transport header");
static_assert(kTunTailroom >= 15 + kAeadTagSize, "a lent packet's tail room holds padding and tag");

/// The engine's device: configuration, state, threads and the data path.
///
/// Locks, outermost first: ipc_mu_ (configuration and status), state_mu_
/// (up, down, close), peers_mu_ (peer map and allowed prefixes; taken once
/// per batch by the data path, never nested in itself). Per-peer locks and
/// the index table's lock are leaves.
class DeviceImpl final : public Device {
  public:
    DeviceImpl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger,
               std::shared_ptr<EngineClock> clock = steady_engine_clock());
    ~DeviceImpl() override;

    std::expected<void, Error> ipc_set(std::string_view config) override;
    std::expected<SecretText, Error> ipc_get() override;
    std::expected<void, Error> up() override;
    void on_path_restored(std::function<void()> handler) override;
    std::expected<void, Error> down() override;
    std::expected<void, Error> move_peer(std::string_view public_key_hex,
                                         std::shared_ptr<Endpoint> endpoint) override;
    void send_waiting() override;
    void close() override;

    const Logger& log() const { return log_; }

    // A synchronous way in (receive_now.cpp), for fuzzing and deterministic tests.
    /// Stops the handshake thread: from then on handshake messages wait in
    /// the queue for receive_now() to run them.
    void stop_handshake_thread();
    /// Takes `datagrams` from `from` through the receive path at once, then
    /// runs on the caller's thread every handshake message they queued.
    void receive_now(std::span<const std::span<const std::uint8_t>> datagrams,
                     std::shared_ptr<Endpoint> from);
    TimerThread& timer_thread() { return *timers_; }
    /// The time on the device's clock.
    TimePoint now() const { return clock_->now(); }

    // Send side (send.cpp).
    /// Sends a keepalive, or whatever is staged, or starts a handshake if there is no session.
    void send_keepalive(Peer& peer);
    /// Encrypts and sends the staged packets if a session can send; else starts a handshake.
    void send_staged(Peer& peer);
    /// Sends a handshake initiation (at most one per rekey timeout).
    void initiate_handshake(Peer& peer, bool retry);
    /// Drops every key pair and the handshake in progress.
    void zero_keys(Peer& peer);
    /// A peer was heard from after a silence: tells the user's handler.
    void path_restored();

  private:
    enum class State { down, up, closed };

    // Threads.
    void tun_reader(std::stop_token stop);
    void event_reader(std::stop_token stop);
    void receive_loop(std::stop_token stop, ReceiveFunc receive);
    void handshake_worker(std::stop_token stop);
    std::int64_t run_due_timers(TimePoint now);

    // Data path (send.cpp, receive.cpp).
    /// The reader thread's per-batch work lists (reused, so no allocation once warm).
    struct SendScratch {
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
        SendScratch send;
    };
    /// The packet device readers; each returns the read error that ended it,
    /// or nothing when stopped.
    std::optional<Error> copying_reader(std::stop_token stop, std::size_t batch_size);
    std::optional<Error> lending_reader(std::stop_token stop, std::size_t batch_size);
    /// Takes every packet a lending device holds, without waiting, and seals
    /// and sends them where they lie. Serialised by outbound_mu_, so packets
    /// leave in the order the device queued them, whichever thread drains.
    void send_lent(LendScratch& scratch);
    /// Routes and sends one batch: buffers[i] holds header room, then a packet
    /// of sizes[i] bytes, then room for padding and the tag.
    void read_batch(std::span<const std::span<std::uint8_t>> buffers,
                    std::span<const std::size_t> sizes, SendScratch& scratch);
    /// Seals packets (each [header room | plain text], room for padding and
    /// tag behind) with the peer's current key pair and sends them in one
    /// call. False if no key pair can send; nothing was sent then.
    bool seal_and_send(Peer& peer, std::span<const std::span<std::uint8_t>> packets,
                       std::span<const std::size_t> plain_sizes,
                       std::vector<std::span<const std::byte>>& datagrams);
    /// The receive thread's per-batch work lists.
    struct ReceiveScratch {
        ReceiveScratch(std::size_t count, std::unique_ptr<TunWriter> device_writer)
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
    /// What a batch has looked up and locked so far (receive.cpp).
    struct ReceiveRun;
    /// Hands the batch's handshake messages to the handshake thread, opens its
    /// transport datagrams, settles the peers they came from, then writes
    /// their packets to the packet device in one call.
    void receive_batch(PacketBatch& batch, std::size_t count, ReceiveScratch& scratch);
    /// One transport datagram (batch slot `slot`), under the peers lock:
    /// opened in place and checked, noted in its peer's events, and its
    /// packet listed for the packet device if it carries one it may.
    void receive_transport(std::span<std::uint8_t> datagram, std::size_t slot, TimePoint now,
                           ReceiveRun& run, ReceiveScratch& scratch);
    /// The length of the IP packet in `plain`, decrypted from `peer`; 0 for a
    /// keepalive, a malformed packet, or one whose source `peer` may not use.
    std::size_t deliverable_length(const Peer& peer, std::span<const std::uint8_t> plain) const;
    /// Endpoints, counters, timers, confirmed sessions and rekeys of the
    /// peers the batch heard from.
    void settle_received_peers(PacketBatch& batch, ReceiveScratch& scratch);

    // Handshake messages (handshake_worker.cpp).
    void handle_handshake(const HandshakeMessage& message);
    bool macs_acceptable(const HandshakeMessage& message, std::uint32_t sender_index);
    void handle_initiation(const HandshakeMessage& message);
    /// The peer whose handshake an initiation advanced, or null (logged) if
    /// none takes it: no identity, unknown key, replay, flood, or bad bytes.
    std::shared_ptr<Peer> initiating_peer(const HandshakeMessage& message, TimePoint now);
    /// Answers `peer`'s initiation: a fresh index, the response, and the
    /// responder's key pair installed as the peer's next.
    void send_response(const std::shared_ptr<Peer>& peer, TimePoint now);
    void handle_response(const HandshakeMessage& message);
    void handle_cookie_reply(const HandshakeMessage& message);
    void send_handshake_bytes(Peer& peer, std::span<const std::uint8_t> bytes,
                              std::string_view what);
    /// Installs a freshly derived key pair in the peer's slots.
    void install_keypair(Peer& peer, std::shared_ptr<Keypair> keypair);
    /// The responder's next key pair becomes current (first data arrived on it).
    bool confirm_keypair(Peer& peer, const std::shared_ptr<Keypair>& keypair);

    // Configuration (uapi_set.cpp, uapi_get.cpp).
    struct PeerSection;
    /// One "key=value" line: public_key opens a peer section; any other key
    /// sets the device before the first section, and the section's peer after.
    std::expected<void, IpcError> apply_line(std::string_view key, std::string_view value,
                                             PeerSection& section);
    /// public_key: finishes the section before and opens one for that peer, made if new.
    std::expected<void, IpcError> open_peer_section(std::string_view value, PeerSection& section);
    /// Closes the section: starts its peer if the device is up, with a
    /// keepalive if the section turned keepalives on.
    std::expected<void, IpcError> finish_peer_section(PeerSection& section);
    /// private_key, listen_port, fwmark, replace_peers.
    std::expected<void, IpcError> apply_device_key(std::string_view key, std::string_view value);
    std::expected<void, IpcError> set_private_key(std::string_view value);
    std::expected<void, IpcError> set_listen_port(std::uint16_t port);
    std::expected<void, IpcError> set_fwmark(std::uint32_t mark);
    /// update_only and remove: either may drop the section's peer.
    std::expected<void, IpcError> apply_removal_key(std::string_view key, std::string_view value,
                                                    PeerSection& section);
    /// replace_allowed_ips and allowed_ip.
    std::expected<void, IpcError> apply_allowed_ip_key(std::string_view key, std::string_view value,
                                                       Peer& peer);
    /// preshared_key, endpoint, persistent_keepalive_interval, protocol_version.
    std::expected<void, IpcError> apply_peer_setting(std::string_view key, std::string_view value,
                                                     PeerSection& section);
    std::shared_ptr<Peer> find_peer(const PublicKey& key) const;
    void remove_peer(const PublicKey& key);
    void remove_all_peers();

    // State.
    void close_once();
    std::expected<void, Error> up_locked();
    void down_locked();
    std::expected<void, Error> update_bind_locked();
    void close_bind_locked();
    void start_peer(Peer& peer);
    void stop_peer(Peer& peer);

    std::shared_ptr<TunDevice> tun_;
    /// send_waiting's lists, used only under outbound_mu_; set when tun_ lends.
    std::optional<LendScratch> waiting_scratch_;
    std::shared_ptr<Bind> bind_;
    Logger log_;
    std::shared_ptr<EngineClock> clock_;
    std::size_t mtu_ = 1420;

    std::mutex ipc_mu_;
    std::once_flag close_once_;
    std::atomic<bool> closing_{false};
    std::mutex state_mu_;
    State state_ = State::down;
    std::uint16_t listen_port_ = 0;  // as configured
    std::uint16_t bound_port_ = 0;   // as opened
    std::uint32_t fwmark_ = 0;

    mutable std::shared_mutex identity_mu_;
    StaticIdentity identity_;
    bool has_identity_ = false;
    CookieChecker cookie_checker_;

    mutable std::shared_mutex peers_mu_;
    std::map<PublicKey, std::shared_ptr<Peer>> peers_;
    AllowedIps<Peer*> allowed_ips_;

    IndexTable indices_;
    HandshakeQueue handshake_queue_;
    std::unique_ptr<TimerThread> timers_;

    std::mutex path_restored_mu_;
    std::function<void()> path_restored_;

    std::mutex outbound_mu_;
    std::jthread tun_reader_;
    std::jthread event_reader_;
    std::jthread handshake_thread_;
    std::vector<std::jthread> receivers_;
};

}  // namespace wg
