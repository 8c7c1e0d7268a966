#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "clock.hpp"

namespace wg {

class Peer;

inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr int kMaxHandshakeAttempts =
    static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);  // 18
/// Hearing from a peer again after this long a silence tells the device's
/// user that the path is back: longer than any gap in a working exchange
/// (a round trip plus a lost packet's timeout), well short of a keep-alive.
inline constexpr auto kPathQuiet = std::chrono::seconds(2);
/// Receiving on an initiator key pair older than this starts a new handshake.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

/// The per-peer protocol timers.
enum class TimerKind : std::size_t {
    retransmit_handshake,
    send_keepalive,
    new_handshake,
    zero_key_material,
    persistent_keepalive,
};
inline constexpr std::size_t kTimerKinds = 5;

/// One peer's timer deadlines (nanoseconds on the engine clock, 0 = off) and
/// the little state their rules keep. Written by the send and receive paths
/// without locks; read by the timer thread.
struct PeerTimers {
    std::array<std::atomic<std::int64_t>, kTimerKinds> deadline{};
    std::atomic<int> handshake_attempts{0};
    std::atomic<bool> need_another_keepalive{false};

    bool pending(TimerKind kind) const {
        return deadline[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed) != 0;
    }
};

std::int64_t to_ticks(TimePoint t);
TimePoint from_ticks(std::int64_t ticks);

/// The scan every timer run makes of one peer's deadlines: each one due at
/// `now` is cleared and `fire(kind, deadline ticks)` called for it, in kind
/// order (a deadline re-armed concurrently is left to the next scan); the
/// result is the earliest deadline still set afterwards, 0 if none.
template <class Fire>
std::int64_t fire_due(PeerTimers& timers, TimePoint now, Fire&& fire) {
    const std::int64_t now_ticks = to_ticks(now);
    for (std::size_t i = 0; i < kTimerKinds; ++i) {
        auto& deadline = timers.deadline[i];
        std::int64_t due = deadline.load();
        if (due == 0 || due > now_ticks) continue;
        if (!deadline.compare_exchange_strong(due, 0)) continue;
        fire(static_cast<TimerKind>(i), due);
    }
    std::int64_t earliest = 0;
    for (auto& deadline : timers.deadline) {
        const std::int64_t due = deadline.load();
        if (due != 0 && (earliest == 0 || due < earliest)) earliest = due;
    }
    return earliest;
}

/// The one thread that runs every peer's timers. `run_due(now)` fires what is
/// due and returns the earliest deadline still set (0 if none); the thread
/// sleeps until then or until a timer is armed earlier than that. A clock that
/// runs the timers itself as it moves (ManualClock) takes the thread's place.
class TimerThread {
  public:
    using RunDue = EngineClock::RunDue;

    TimerThread(std::shared_ptr<EngineClock> clock, RunDue run_due);
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    void arm(PeerTimers& timers, TimerKind kind, TimePoint deadline);
    void disarm(PeerTimers& timers, TimerKind kind);
    void stop();

  private:
    void run(std::stop_token stop);
    void wake_if_earlier(std::int64_t deadline);

    std::shared_ptr<EngineClock> clock_;
    RunDue run_due_;
    bool clock_runs_timers_ = false;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::uint64_t generation_ = 0;
    std::atomic<std::int64_t> next_wake_{0};
    std::jthread thread_;
};

/// The hooks the send and receive paths call, and each timer's expiry.
namespace timers {

void data_sent(Peer& peer);
void data_received(Peer& peer);
void any_authenticated_packet_sent(Peer& peer);
void any_authenticated_packet_received(Peer& peer);
void any_authenticated_packet_traversal(Peer& peer);
void handshake_initiated(Peer& peer);
void handshake_complete(Peer& peer);
void session_derived(Peer& peer);
/// Turns every timer of the peer off (peer stopped or removed).
void stop_all(Peer& peer);

/// Fires the peer's due timers; returns its earliest remaining deadline (0 if none).
std::int64_t run_due(Peer& peer, TimePoint now);

}  // namespace timers

}  // namespace wg
