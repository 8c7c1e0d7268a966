// Building and sending segments; retransmission and persist timers.
#include <algorithm>
#include <limits>
#include <utility>

#include "tcp/connection.hpp"
#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip::tcp {

using namespace wire::tcp_flags;

std::uint32_t Connection::ts_now() const {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - settings_.epoch);
    return static_cast<std::uint32_t>(since.count()) + ts_.offset;
}

std::uint16_t Connection::window_field(bool syn_segment) const {
    if (syn_segment) {
        // Twenty segments, within the buffer, rounded down to a multiple of 128.
        const std::uint32_t w = std::min(20u * host_->advertised_mss(),
                                         static_cast<std::uint32_t>(receive_buffer_.capacity())) /
                                128u * 128u;
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 0xffff));
    }
    std::uint32_t free = static_cast<std::uint32_t>(receive_buffer_.free());
    const std::uint32_t advertised = rcv_.advertised();
    // Receiver side of silly-window avoidance: move the right edge only by a
    // useful amount.
    const std::uint32_t useful =
        std::min(static_cast<std::uint32_t>(receive_buffer_.capacity() / 2), mss_);
    free = std::min(free, offered_window_bound(advertised));
    if (free > advertised && free - advertised < useful) free = advertised;
    const std::uint32_t limit = std::uint32_t{0xffff} << rcv_.wscale;
    return static_cast<std::uint16_t>(std::min(free, limit) >> rcv_.wscale);
}

void Connection::send_segment(std::uint8_t flags, std::uint32_t seq, std::size_t data_offset,
                              std::size_t length, bool syn_options) {
    SegmentOut out;
    out.local = local_;
    out.remote = remote_;
    out.seq = seq;
    out.ack = (flags & ack) != 0 ? rcv_.nxt : 0;
    out.flags = flags;
    out.window = (flags & rst) != 0 && (flags & ack) == 0 ? 0 : window_field(syn_options);
    const wire::TcpTimestamps ts{ts_now(), ts_.recent};
    if (syn_options) {
        wire::SynOptions& syn_opts = out.syn_options.emplace();
        syn_opts.mss = host_->advertised_mss();
        if (active_open_ || window_scaling()) syn_opts.window_scale = kWindowScale;
        if (active_open_ || ts_.enabled) {
            syn_opts.timestamps = wire::TcpTimestamps{ts.value, active_open_ ? 0 : ts_.recent};
        }
    } else if (ts_.enabled && (flags & rst) == 0) {
        out.timestamps = ts;
    }
    out.payload = send_buffer_.pieces(length, data_offset);
    const auto sent = host_->send(out, call_.batch);
    if (!sent) return;
    length = *sent;
    // Data sent again: if it was a probe's, the probe is taken for lost.
    if (length > 0 && seq_lt(seq, snd_.max) &&
        path_mtu_.on_retransmitted(seq, seq + static_cast<std::uint32_t>(length), now())) {
        on_path_mtu_changed();
    }

    if ((flags & ack) != 0) {
        ts_.last_ack_sent = rcv_.nxt;
        timers_.clear(Timer::delayed_ack);
        acks_.segments_unacked = 0;
        const std::uint32_t window =
            syn_options ? std::uint32_t{out.window} : std::uint32_t{out.window} << rcv_.wscale;
        rcv_.adv = rcv_.nxt + window;
        rcv_.max_wnd = std::max(rcv_.max_wnd, window);
    }
}

void Connection::send_syn(bool with_ack) {
    send_segment(static_cast<std::uint8_t>(syn | (with_ack ? ack : 0)), snd_.iss, 0, 0, true);
    snd_.nxt = snd_.iss + 1;
    snd_.max = seq_max(snd_.max, snd_.nxt);
    if (retransmissions_ == 0 && !timing_.timed_segment)
        timing_.timed_segment = {{snd_.iss + 1, now()}};
    if (!ts_.first_sent) ts_.first_sent = ts_now();
}

std::uint32_t Connection::bare_segment_seq() const {
    // The peer drops a segment numbered outside its window without reading
    // it. After a timeout snd_.nxt goes back to snd_.una, while the peer may
    // already hold everything up to snd_.max: numbered below its rcv_nxt, an
    // acknowledgement would be taken for an old duplicate, and with both
    // sides rewound neither would ever learn what the other has. So number
    // it just past the highest data sent; unless the peer has shown it holds
    // nothing past snd_.una, where it is then numbered. (A zero-window
    // probe's byte raises snd_.max only while snd_.nxt == snd_.una, and is
    // not data the peer has taken.)
    if (seq_lt(snd_.una, snd_.nxt)) return peer_stopped_at_una_ ? snd_.una : snd_.max;
    return snd_.nxt;
}

void Connection::send_ack() {
    send_segment(ack, bare_segment_seq(), 0, 0, false);
}

void Connection::send_reset() {
    // Numbered where the peer expects the next byte, or it only challenges it.
    send_segment(static_cast<std::uint8_t>(rst | ack), bare_segment_seq(), 0, 0, false);
}

void Connection::send_challenge_ack() {
    if (challenge_acks_.allow(now())) send_ack();
}

void Connection::schedule_ack() {
    if (!timers_.armed(Timer::delayed_ack))
        timers_.set(Timer::delayed_ack, now() + settings_.delayed_ack);
}

void Connection::arm_rto() {
    if (!timers_.armed(Timer::rto)) timers_.set(Timer::rto, now() + rtt_.rto());
}

void Connection::output() {
    switch (state_) {
        case State::established:
        case State::close_wait:
        case State::fin_wait_1:
        case State::closing:
        case State::last_ack:
            break;
        default:
            return;
    }
    // Limited transmit (RFC 3042): each of the first two duplicate
    // acknowledgements lets one new segment out beyond the congestion window.
    // During recovery the acknowledgements' quota decides instead.
    const bool recovering = recovery_.active();
    const std::uint32_t cwnd = cc_->cwnd() + recovery_.limited_transmit(mss_);
    for (;;) {
        const std::uint32_t unsent = seq_lt(snd_.nxt, snd_.end) ? snd_.end - snd_.nxt : 0;
        const bool fin_pending = snd_.fin_queued && seq_le(snd_.nxt, snd_.end);
        if (unsent == 0 && !fin_pending) break;
        const std::uint32_t in_flight = flight();
        const std::uint32_t wnd = recovering ? snd_.wnd : std::min(snd_.wnd, cwnd);
        std::uint32_t usable = wnd > in_flight ? wnd - in_flight : 0;
        if (recovering) usable = std::min(usable, recovery_.quota());
        std::uint32_t len = std::min({unsent, usable, mss_});
        const auto probe = path_mtu_probe(unsent, usable);
        if (probe) len = *probe - segment_overhead();
        if (len < unsent) {
            if (len == 0) break;
            // Sender side of silly-window avoidance.
            if (len < mss_ && len < snd_.max_wnd / 2) break;
        }
        const bool with_fin = fin_pending && len == unsent;
        std::uint8_t flags = ack;
        if (len > 0 && len == unsent) flags |= psh;
        if (with_fin) flags |= fin;
        if (len > 0 && !pace(len)) break;
        const bool new_data = len > 0 && !seq_lt(snd_.nxt, snd_.max);
        if ((!ts_.enabled || !timing_.echoes_usable) && !timing_.timed_segment && new_data) {
            timing_.timed_segment = {{snd_.nxt + len, now()}};
        }
        if (new_data) delivery_.on_sent(snd_.nxt, len, flight(), now());
        send_segment(flags, snd_.nxt, snd_.nxt - snd_.una, len, false);
        if (probe) {
            path_mtu_.probe_sent(snd_.nxt, snd_.nxt + len, *probe);
        } else if (len == mss_ && new_data && !path_mtu_.size_confirmed()) {
            path_mtu_.full_segment_sent(snd_.nxt, snd_.nxt + len);
        }
        recovery_.on_sent(len);
        snd_.nxt += len + (with_fin ? 1 : 0);
        snd_.max = seq_max(snd_.max, snd_.nxt);
        arm_rto();
        arm_probe();
        if (with_fin) break;
    }
    const std::uint32_t unsent = seq_lt(snd_.nxt, snd_.end) ? snd_.end - snd_.nxt : 0;
    // Nothing more to send and room left: the rate measured from what is in
    // flight now is the application's, not the path's.
    if (unsent == 0 && flight() < cwnd) delivery_.on_app_limited(flight());
    if (unsent > 0 && snd_.nxt == snd_.una && !timers_.armed(Timer::rto) &&
        !timers_.armed(Timer::persist) && !timers_.armed(Timer::pace)) {
        // Nothing in flight and the window keeps the rest back: probe it.
        if (timers_.persist_interval == Clock::duration{}) timers_.persist_interval = rtt_.rto();
        timers_.set(Timer::persist, now() + timers_.persist_interval);
    }
}

std::optional<std::uint32_t> Connection::path_mtu_probe(std::uint32_t unsent,
                                                        std::uint32_t usable) {
    // Probes go with new data while nothing is being repaired, so that a
    // lost one is told apart by its own retransmission; and only a whole
    // probe, since a short one would say nothing of the size.
    if (!path_mtu_.searching() || recovery_.active() || retransmissions_ > 0 ||
        snd_.nxt != snd_.max) {
        return std::nullopt;
    }
    const auto size = path_mtu_.probe_due(now());
    if (!size || *size <= mss_ + segment_overhead()) return std::nullopt;
    const std::uint32_t length = *size - segment_overhead();
    if (unsent < length || usable < length) return std::nullopt;
    return size;
}

std::uint32_t Connection::segment_overhead() const {
    return static_cast<std::uint32_t>(wire::kIpv4HeaderSize + wire::kTcpHeaderSize +
                                      (ts_.enabled ? wire::kTimestampOptionLength : 0));
}

void Connection::on_path_mtu_changed() {
    mss_ = path_mtu_.size() - segment_overhead();
    host_->remember_path_mtu(remote_.address, path_mtu_.learnt());
}

double Connection::pacing_rate() const {
    // A short path has no bottleneck a burst could overflow: not paced.
    return cc_.pacing_rate(rtt_);
}

std::uint32_t Connection::offered_window_bound(std::uint32_t advertised) const {
    return receive_window_.offered_window_bound(advertised, rtt_, !out_of_order_.empty());
}

bool Connection::long_path() const {
    return tcp::long_path(rtt_);
}

bool Connection::pace(std::uint32_t length) {
    const auto wait = pacer_.admit(length, pacing_rate(), mss_, now());
    if (wait) timers_.set(Timer::pace, *wait);
    return !wait;
}

std::uint32_t Connection::retransmit_first() {
    if (state_ == State::syn_sent) {
        send_syn(false);
        return 1;
    }
    if (state_ == State::syn_received) {
        send_syn(true);
        return 1;
    }
    const std::uint32_t available = seq_lt(snd_.una, snd_.end) ? snd_.end - snd_.una : 0;
    // No further than the window the peer offers now: a receiver may drop a
    // segment that runs past it whole, acknowledgement and all, and a peer
    // whose buffer filled would then never hear from us again. Into a closed
    // window goes one octet, as a probe.
    const std::uint32_t len = std::min({available, mss_, std::max<std::uint32_t>(snd_.wnd, 1)});
    const bool fin_sent = snd_.fin_queued && seq_gt(snd_.max, snd_.end);
    const bool with_fin = fin_sent && len == available;
    if (len == 0 && !with_fin) return 0;
    std::uint8_t flags = ack;
    if (len == available && len > 0) flags |= psh;
    if (with_fin) flags |= fin;
    send_segment(flags, snd_.una, 0, len, false);
    // The segment may take in bytes written since the original went, never
    // sent before: they are sent now, and the peer's acknowledgement of them
    // must not be refused as one of data never sent.
    snd_.max = seq_max(snd_.max, snd_.una + len);
    return len + (with_fin ? 1 : 0);
}

void Connection::repair() {
    const std::uint32_t sent = retransmit_first();
    recovery_.on_sent(sent);
    recovery_.repaired(now());
    arm_probe();
}

void Connection::repair_again() {
    timing_.timed_segment.reset();
    cc_->on_lost(mss_);
    const std::uint32_t sent = retransmit_first();
    recovery_.on_sent(sent);
    recovery_.repaired_again(now());
    arm_probe();
}

void Connection::on_retransmit_timeout(Effects& fx) {
    timers_.clear(Timer::rto);
    const bool handshake = state_ == State::syn_sent || state_ == State::syn_received;
    if (!handshake && snd_.nxt == snd_.una) return;
    if (retransmissions_ >= kMaxRetransmissions) {
        // Give up quietly: no reset, the peer is presumed gone.
        fail(Errc::connection_aborted, fx);
        return;
    }
    ++retransmissions_;
    rtt_.back_off();
    timing_.timed_segment.reset();
    timers_.clear(Timer::probe);
    probe_.forget();
    if (!handshake) {
        // A timeout that ends a fast recovery is that recovery's way out of
        // a window with many holes, not a guess that the path stalled: the
        // answer to a repair sent before it does not undo it.
        spurious_.clear();
        if (ts_.enabled && retransmissions_ == 1 && !recovery_.active()) {
            spurious_.arm(SpuriousCheck{SpuriousCheck::After::timeout, ts_now(), cc_->saved(),
                                        recovery_.recover()});
        }
        if (ts_.enabled) ts_.timed_out_at = ts_now();
        window_before_probe_loss_.reset();
        cc_->on_timeout(snd_.max - snd_.una);
        recovery_.on_timeout(snd_.max);
        // The same segment timed out again: where the path stopped carrying
        // its size, the retransmission goes at the size the search falls to,
        // timed from the estimate, since the timeouts told of the size and
        // not of the path's delay.
        const std::uint32_t available = seq_lt(snd_.una, snd_.end) ? snd_.end - snd_.una : 0;
        const std::uint32_t timed = std::min(available, mss_) + segment_overhead();
        if (path_mtu_.on_timeout(retransmissions_, timed, now()) ==
            PathMtuSearch::Verdict::lowered) {
            on_path_mtu_changed();
            rtt_.restart_back_off();
        }
    }
    const std::uint32_t sent = retransmit_first();
    if (!handshake) snd_.nxt = snd_.una + sent;
    arm_rto();
}

void Connection::arm_probe() {
    if (recovery_.active()) {
        // Within recovery the timer answers for the last repair, which
        // fills the hole at snd.una and so is acknowledged at once (RFC
        // 5681 4.2): unanswered a timeout estimate on, it was lost too,
        // and duplicates that would tell so come only while there is new
        // data to send.
        const auto at = rtt_.has_sample() ? recovery_.repair_due(rtt_.estimate())
                                          : std::optional<Clock::time_point>{};
        const auto rto_at = timers_.at(Timer::rto);
        if (at && (!rto_at || *at < *rto_at)) {
            timers_.set(Timer::probe, *at);
        } else {
            timers_.clear(Timer::probe);
        }
        return;
    }
    // A probe is timed by the smoothed round trip, which a short path does
    // not give (timestamps tick in milliseconds): there the retransmission
    // timer alone serves. One probe per episode, none during recovery or
    // once the timer has fired.
    const bool eligible =
        long_path() && !recovery_.active() && retransmissions_ == 0 && flight() > 0;
    const auto at =
        probe_.deadline(eligible, now(), rtt_.srtt(), flight(), mss_, timers_.at(Timer::rto));
    if (at) {
        timers_.set(Timer::probe, *at);
    } else {
        timers_.clear(Timer::probe);
    }
}

void Connection::on_probe_timeout() {
    if (recovery_.active() && flight() > 0 && retransmissions_ == 0) {
        repair_again();
        return;
    }
    if (flight() == 0 || recovery_.active() || retransmissions_ > 0) return;
    // New data if there is some the peer's window takes (RFC 8985 7.3), else
    // the last segment sent again: its acknowledgement, or the duplicate it
    // provokes, tells what the tail lost.
    const std::uint32_t unsent = seq_lt(snd_.nxt, snd_.end) ? snd_.end - snd_.nxt : 0;
    const std::uint32_t window_room =
        seq_lt(snd_.nxt, snd_.una + snd_.wnd) ? snd_.una + snd_.wnd - snd_.nxt : 0;
    const std::uint32_t fresh = std::min({unsent, window_room, mss_});
    if (fresh > 0 && snd_.nxt == snd_.max) {
        send_segment(static_cast<std::uint8_t>(ack | (fresh == unsent ? psh : 0)), snd_.nxt,
                     snd_.nxt - snd_.una, fresh, false);
        snd_.nxt += fresh;
        snd_.max = snd_.nxt;
        probe_.sent_new_data();
    } else {
        const bool fin_sent = snd_.fin_queued && seq_gt(snd_.max, snd_.end);
        const std::uint32_t data_end = fin_sent ? snd_.max - 1 : snd_.max;
        const std::uint32_t data = data_end - snd_.una;
        const std::uint32_t len = std::min(data, mss_);
        const std::uint32_t seq = data_end - len;
        if (len == 0 && !fin_sent) return;
        std::uint8_t flags = ack;
        if (len > 0 && seq + len == snd_.end) flags |= psh;
        if (fin_sent) flags |= fin;
        send_segment(flags, seq, seq - snd_.una, len, false);
        probe_.sent_retransmission(ts_now());
    }
    timers_.set(Timer::rto, now() + rtt_.rto());
}

void Connection::end_probe_episode(const wire::TcpSegment& seg, std::uint32_t flight_before) {
    const auto verdict = probe_.end_episode(our_echo(seg), recovery_.active());
    if (verdict == TailLossProbe::Verdict::repaired_a_loss) {
        cc_->on_enter_recovery(flight_before);
        cc_->on_exit_recovery(flight());
    }
}

void Connection::on_persist_timeout() {
    timers_.clear(Timer::persist);
    const std::uint32_t unsent = seq_lt(snd_.nxt, snd_.end) ? snd_.end - snd_.nxt : 0;
    if (unsent == 0 || snd_.nxt != snd_.una) return;
    const std::uint32_t len = std::min({unsent, snd_.wnd, mss_});
    if (len > 0) {
        // The window is open but small: send what it takes.
        send_segment(static_cast<std::uint8_t>(ack | psh), snd_.nxt, 0, len, false);
        snd_.nxt += len;
        snd_.max = seq_max(snd_.max, snd_.nxt);
        arm_rto();
        timers_.persist_interval = {};
        return;
    }
    // Zero window: one byte beyond it, not counted as sent.
    send_segment(ack, snd_.nxt, 0, 1, false);
    snd_.max = seq_max(snd_.max, snd_.nxt + 1);
    timers_.persist_interval = std::min<Clock::duration>(timers_.persist_interval * 2,
                                                         std::chrono::seconds(kMaxPersistInterval));
    timers_.set(Timer::persist, now() + timers_.persist_interval);
}

}  // namespace tcpip::tcp
