// The protocol's timers. One thread runs them for every peer; each peer keeps
// one deadline per timer, set and cleared by hooks on the send and receive
// paths (lock-free stores; the thread is woken only when a deadline moves
// earlier than its next wake-up).
//
//   retransmit_handshake  set when an initiation goes out: REKEY_TIMEOUT (5 s)
//                         plus 0-333 ms of jitter; cleared by a completed
//                         handshake. Fires: after 18 retries give up (drop the
//                         staged packets, clear send_keepalive, set
//                         zero_key_material if unset); else send another.
//   send_keepalive        set when data arrives and it is unset: KEEPALIVE_TIMEOUT
//                         (10 s); cleared when any authenticated packet is sent.
//                         Fires: send a keepalive, and set it again if more
//                         data arrived meanwhile.
//   new_handshake         set when data is sent and it is unset: KEEPALIVE_TIMEOUT
//                         + REKEY_TIMEOUT (15 s); cleared when any authenticated
//                         packet arrives. Fires: start a new handshake.
//   zero_key_material     set when a session is derived: 3 x REJECT_AFTER_TIME
//                         (540 s). Fires: erase every key pair and the handshake.
//   persistent_keepalive  set by every authenticated packet sent or received:
//                         the peer's interval, if any. Fires: send a keepalive
//                         (which starts a handshake when there is no session, so
//                         an unanswered peer is tried again for ever).
//
// Rules kept on the send and receive paths: at most one initiation per
// REKEY_TIMEOUT; sending on an initiator's key pair older than
// REKEY_AFTER_TIME (120 s) or past REKEY_AFTER_MESSAGES starts a handshake;
// so does receiving on an initiator's key pair older than REJECT_AFTER_TIME
// - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (165 s); no key pair sends or receives
// past REJECT_AFTER_TIME (180 s) or REJECT_AFTER_MESSAGES. An authenticated
// packet that arrives kPathQuiet (2 s) or more after the one before it tells
// the device's user that the path is back.
#include "timers.hpp"

#include <limits>
#include <random>
#include <string>

#include "device.hpp"
#include "peer.hpp"
#include "random.hpp"

namespace wg {

std::int64_t to_ticks(TimePoint t) {
    std::int64_t ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ticks == 0 ? 1 : ticks;  // 0 means "off"
}

TimePoint from_ticks(std::int64_t ticks) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ticks)));
}

TimerThread::TimerThread(std::shared_ptr<EngineClock> clock, RunDue run_due)
    : clock_(std::move(clock)), run_due_(std::move(run_due)) {
    clock_runs_timers_ = clock_->attach(this, run_due_);
    if (!clock_runs_timers_) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TimerThread::~TimerThread() {
    stop();
}

void TimerThread::stop() {
    if (clock_runs_timers_) clock_->detach(this);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void TimerThread::arm(PeerTimers& timers, TimerKind kind, TimePoint deadline) {
    std::int64_t ticks = to_ticks(deadline);
    timers.deadline[static_cast<std::size_t>(kind)].store(ticks);
    wake_if_earlier(ticks);
}

void TimerThread::disarm(PeerTimers& timers, TimerKind kind) {
    timers.deadline[static_cast<std::size_t>(kind)].store(0);
}

void TimerThread::wake_if_earlier(std::int64_t deadline) {
    // While the thread scans, next_wake_ is the highest value, so an arm racing
    // with the scan always wakes it: the scan may have passed that peer already.
    if (deadline >= next_wake_.load()) return;
    {
        std::lock_guard guard(mu_);
        ++generation_;
    }
    cv_.notify_one();
}

void TimerThread::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::uint64_t seen;
        {
            std::lock_guard guard(mu_);
            next_wake_.store(std::numeric_limits<std::int64_t>::max());
            seen = generation_;
        }
        std::int64_t next = run_due_(clock_->now());
        std::unique_lock lock(mu_);
        if (generation_ != seen) continue;
        next_wake_.store(next == 0 ? std::numeric_limits<std::int64_t>::max() : next);
        auto changed = [&] { return generation_ != seen; };
        if (next == 0)
            cv_.wait(lock, stop, changed);
        else
            cv_.wait_until(lock, stop, from_ticks(next), changed);
    }
}

namespace timers {
namespace {

TimerThread& thread_of(Peer& peer) {
    return peer.device.timer_thread();
}

void arm(Peer& peer, TimerKind kind, Clock::duration after) {
    thread_of(peer).arm(peer.timers, kind, peer.device.now() + after);
}

void disarm(Peer& peer, TimerKind kind) {
    thread_of(peer).disarm(peer.timers, kind);
}

// Jitter only spreads handshakes out in time; it needs no secrecy. A draw
// from the system's generator for every burst of data sent (the new-handshake
// timer is armed again after each acknowledgement clears it) cost more than
// the rest of the timer work, so each thread seeds a small generator once.
std::chrono::milliseconds jitter() {
    thread_local std::minstd_rand spread(random_u32());
    return std::chrono::milliseconds(spread() % 334);
}

void expire_retransmit_handshake(Peer& peer) {
    int attempts = peer.timers.handshake_attempts.load();
    if (attempts >= kMaxHandshakeAttempts) {
        peer.device.log().verbose(peer.name + " - Handshake did not complete after " +
                                  std::to_string(attempts + 1) + " attempts, giving up");
        disarm(peer, TimerKind::send_keepalive);
        peer.clear_staged();
        if (!peer.timers.pending(TimerKind::zero_key_material))
            arm(peer, TimerKind::zero_key_material, 3 * kRejectAfterTime);
        return;
    }
    peer.timers.handshake_attempts.store(attempts + 1);
    peer.device.log().verbose(peer.name + " - Handshake did not complete after " +
                              std::to_string(kRekeyTimeout.count()) + " seconds, retrying (try " +
                              std::to_string(attempts + 2) + ")");
    if (auto endpoint = peer.endpoint()) endpoint->clear_src();
    peer.device.sender().initiate_handshake(peer, true);
}

void expire_send_keepalive(Peer& peer) {
    peer.device.sender().send_keepalive(peer);
    if (peer.timers.need_another_keepalive.exchange(false))
        arm(peer, TimerKind::send_keepalive, kKeepaliveTimeout);
}

void expire_new_handshake(Peer& peer) {
    peer.device.log().verbose(
        peer.name + " - Retrying handshake because we stopped hearing back after " +
        std::to_string((kKeepaliveTimeout + kRekeyTimeout).count()) + " seconds");
    if (auto endpoint = peer.endpoint()) endpoint->clear_src();
    peer.device.sender().initiate_handshake(peer, false);
}

void expire_zero_key_material(Peer& peer) {
    peer.device.log().verbose(peer.name +
                              " - Removing all keys, since we haven't received a new one in " +
                              std::to_string((3 * kRejectAfterTime).count()) + " seconds");
    peer.device.sessions().zero_keys(peer);
}

void expire_persistent_keepalive(Peer& peer) {
    if (peer.persistent_keepalive.load() > 0) peer.device.sender().send_keepalive(peer);
}

void expire(Peer& peer, TimerKind kind) {
    switch (kind) {
        case TimerKind::retransmit_handshake:
            return expire_retransmit_handshake(peer);
        case TimerKind::send_keepalive:
            return expire_send_keepalive(peer);
        case TimerKind::new_handshake:
            return expire_new_handshake(peer);
        case TimerKind::zero_key_material:
            return expire_zero_key_material(peer);
        case TimerKind::persistent_keepalive:
            return expire_persistent_keepalive(peer);
    }
}

}  // namespace

void data_sent(Peer& peer) {
    if (!peer.timers.pending(TimerKind::new_handshake))
        arm(peer, TimerKind::new_handshake, kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void data_received(Peer& peer) {
    if (!peer.timers.pending(TimerKind::send_keepalive))
        arm(peer, TimerKind::send_keepalive, kKeepaliveTimeout);
    else
        peer.timers.need_another_keepalive.store(true);
}

void any_authenticated_packet_sent(Peer& peer) {
    disarm(peer, TimerKind::send_keepalive);
}

void any_authenticated_packet_received(Peer& peer) {
    disarm(peer, TimerKind::new_handshake);
    const std::int64_t now = to_ticks(peer.device.now());
    const std::int64_t before = peer.last_received.exchange(now, std::memory_order_relaxed);
    if (before != 0 && now - before >= std::chrono::nanoseconds(kPathQuiet).count())
        peer.device.path_restored();
}

void any_authenticated_packet_traversal(Peer& peer) {
    std::uint16_t interval = peer.persistent_keepalive.load();
    if (interval > 0) arm(peer, TimerKind::persistent_keepalive, std::chrono::seconds(interval));
}

void handshake_initiated(Peer& peer) {
    arm(peer, TimerKind::retransmit_handshake, kRekeyTimeout + jitter());
}

void handshake_complete(Peer& peer) {
    disarm(peer, TimerKind::retransmit_handshake);
    peer.timers.handshake_attempts.store(0);
    auto now = std::chrono::system_clock::now();
    peer.last_handshake_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

void session_derived(Peer& peer) {
    arm(peer, TimerKind::zero_key_material, 3 * kRejectAfterTime);
}

void stop_all(Peer& peer) {
    for (auto& deadline : peer.timers.deadline) deadline.store(0);
    peer.timers.need_another_keepalive.store(false);
}

std::int64_t run_due(Peer& peer, TimePoint now) {
    return fire_due(peer.timers, now, [&](TimerKind kind, std::int64_t) {
        if (peer.running.load()) expire(peer, kind);
    });
}

}  // namespace timers
}  // namespace wg
