#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "configuration.hpp"
#include "handshake_worker.hpp"
#include "index_table.hpp"
#include "local_identity.hpp"
#include "packet_room.hpp"
#include "peer.hpp"
#include "peer_sessions.hpp"
#include "peer_table.hpp"
#include "receiver.hpp"
#include "sender.hpp"
#include "timers.hpp"
#include "wg/device.hpp"

namespace wg {

/// The engine's device: composes the sender, the receiver, the handshake
/// worker and the configuration over the state they share (the peer table,
/// the identity, the index table), keeps the up/down/closed state machine
/// and owns every thread.
///
/// Locks, outermost first: ipc_mu_ (configuration and status), state_mu_
/// (up, down, close, and the bind), PeerTable::mu (peer map and allowed
/// prefixes; taken once per batch by the data path, never nested in
/// itself). LocalIdentity::mu is taken under the first two and around
/// PeerTable::mu; the per-peer locks, the sender's outbound lock and the
/// index table's and handshake queue's locks are leaves.
class DeviceImpl final : public Device, private DeviceControl {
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

    // A synchronous way in (receive_now.cpp), for fuzzing and deterministic tests.
    /// Stops the handshake thread: from then on handshake messages wait in
    /// the queue for receive_now() to run them.
    void stop_handshake_thread();
    /// Takes `datagrams` from `from` through the receive path at once, then
    /// runs on the caller's thread every handshake message they queued.
    void receive_now(std::span<const std::span<const std::uint8_t>> datagrams,
                     std::shared_ptr<Endpoint> from);

    // What a peer's timers act through.
    const Logger& log() const { return log_; }
    TimerThread& timer_thread() { return *timers_; }
    /// The time on the device's clock.
    TimePoint now() const { return clock_->now(); }
    Sender& sender() { return sender_; }
    PeerSessions& sessions() { return sessions_; }
    /// A peer was heard from after a silence: tells the user's handler.
    void path_restored();

  private:
    enum class State { down, up, closed };

    // DeviceControl, for the configuration (state lock held).
    bool is_up() const override { return state_ == State::up; }
    std::expected<void, Error> rebind() override { return update_bind_locked(); }
    std::shared_ptr<Peer> make_peer(const PublicKey& key, const StaticIdentity& local) override;

    // Threads.
    void tun_reader(std::stop_token stop);
    void event_reader(std::stop_token stop);
    std::int64_t run_due_timers(TimePoint now);

    // State.
    void close_once();
    std::expected<void, Error> up_locked();
    void down_locked();
    std::expected<void, Error> update_bind_locked();
    void close_bind_locked();

    std::shared_ptr<TunDevice> tun_;
    std::shared_ptr<Bind> bind_;
    Logger log_;
    std::shared_ptr<EngineClock> clock_;

    std::mutex ipc_mu_;
    std::once_flag close_once_;
    std::atomic<bool> closing_{false};
    std::mutex state_mu_;
    State state_ = State::down;
    std::uint16_t bound_port_ = 0;  // as opened

    LocalIdentity identity_;
    PeerTable peers_;
    IndexTable indices_;

    PeerSessions sessions_;
    Sender sender_;
    HandshakeWorker handshakes_;
    Receiver receiver_;
    Configuration configuration_;
    std::unique_ptr<TimerThread> timers_;

    std::mutex path_restored_mu_;
    std::function<void()> path_restored_;

    std::jthread tun_reader_;
    std::jthread event_reader_;
    std::jthread handshake_thread_;
    std::vector<std::jthread> receivers_;
};

}  // namespace wg
