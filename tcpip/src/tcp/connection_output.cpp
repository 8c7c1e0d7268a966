// Building and sending segments; retransmission and persist timers.
#include <algorithm>
#include <limits>
#include <utility>

#include "stack_core.hpp"
#include "tcp/connection.hpp"
#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"
#include "wire/ipv4.hpp"

namespace tcpip::tcp {

using namespace wire::tcp_flags;

std::uint32_t Connection::ts_now() const {
    return core_->clock_ms(now()) + ts_offset_;
}

std::uint16_t Connection::window_field(bool syn_segment) const {
    if (syn_segment) {
        // Twenty segments, within the buffer, rounded down to a multiple of 128.
        const std::uint32_t w = std::min(20u * core_->advertised_mss(),
                                         static_cast<std::uint32_t>(receive_buffer_.capacity())) /
                                128u * 128u;
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 0xffff));
    }
    std::uint32_t free = static_cast<std::uint32_t>(receive_buffer_.free());
    const std::uint32_t advertised = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
    // Receiver side of silly-window avoidance: move the right edge only by a
    // useful amount.
    const std::uint32_t useful =
        std::min(static_cast<std::uint32_t>(receive_buffer_.capacity() / 2), mss_);
    free = std::min(free, offered_window_bound(advertised));
    if (free > advertised && free - advertised < useful) free = advertised;
    const std::uint32_t limit = std::uint32_t{0xffff} << rcv_wscale_;
    return static_cast<std::uint16_t>(std::min(free, limit) >> rcv_wscale_);
}

void Connection::send_segment(std::uint8_t flags, std::uint32_t seq, std::size_t data_offset,
                              std::size_t length, bool syn_options) {
    OutboundBuffer buffer = core_->acquire_buffer();
    if (!buffer) return;
    const std::span<std::byte> bytes = buffer.bytes();
    const std::span<std::byte> tcp = bytes.subspan(wire::kIpv4HeaderSize);

    wire::TcpHeaderFields f;
    f.source_port = local_.port;
    f.destination_port = remote_.port;
    f.seq = seq;
    f.ack = (flags & ack) != 0 ? rcv_nxt_ : 0;
    f.flags = flags;
    f.window = (flags & rst) != 0 && (flags & ack) == 0 ? 0 : window_field(syn_options);

    const wire::TcpTimestamps ts{ts_now(), ts_recent_};
    std::size_t header_length = 0;
    if (syn_options) {
        wire::SynOptions syn_opts;
        syn_opts.mss = core_->advertised_mss();
        if (active_open_ || window_scaling_) syn_opts.window_scale = kWindowScale;
        if (active_open_ || timestamps_) {
            syn_opts.timestamps = wire::TcpTimestamps{ts.value, active_open_ ? 0 : ts_recent_};
        }
        header_length = wire::write_tcp_header(tcp, f, &syn_opts, nullptr);
    } else {
        const bool with_ts = timestamps_ && (flags & rst) == 0;
        header_length = wire::write_tcp_header(tcp, f, nullptr, with_ts ? &ts : nullptr);
    }
    length = std::min(length, tcp.size() - header_length);
    // The payload is summed as it is copied out of the send buffer.
    wire::Checksum payload;
    std::span<std::byte> to = tcp.subspan(header_length, length);
    for (const auto piece : send_buffer_.pieces(length, data_offset)) {
        payload.copy_and_add(to.first(piece.size()), piece);
        to = to.subspan(piece.size());
    }
    const std::size_t tcp_length = header_length + length;
    wire::finish_tcp_checksum(tcp.first(tcp_length), header_length, payload, local_.address,
                              remote_.address);
    const std::size_t total = wire::kIpv4HeaderSize + tcp_length;
    wire::write_ipv4_header(bytes, local_.address, remote_.address, wire::kProtoTcp,
                            static_cast<std::uint16_t>(total), core_->next_ip_id());
    core_->transmit(remote_.address, std::move(buffer), total, batch_);
    // Data sent again: if it was a probe's, the probe is taken for lost.
    if (length > 0 && seq_lt(seq, snd_max_) &&
        path_mtu_.on_retransmitted(seq, seq + static_cast<std::uint32_t>(length), now())) {
        on_path_mtu_changed();
    }

    if ((flags & ack) != 0) {
        last_ack_sent_ = rcv_nxt_;
        delayed_ack_at_.reset();
        segments_unacked_ = 0;
        const std::uint32_t window =
            syn_options ? std::uint32_t{f.window} : std::uint32_t{f.window} << rcv_wscale_;
        rcv_adv_ = rcv_nxt_ + window;
        max_rcv_wnd_ = std::max(max_rcv_wnd_, window);
    }
}

void Connection::send_syn(bool with_ack) {
    send_segment(static_cast<std::uint8_t>(syn | (with_ack ? ack : 0)), iss_, 0, 0, true);
    snd_nxt_ = iss_ + 1;
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    if (retransmissions_ == 0 && !timed_segment_) timed_segment_ = {{iss_ + 1, now()}};
    if (!first_ts_sent_) first_ts_sent_ = ts_now();
}

std::uint32_t Connection::bare_segment_seq() const {
    // The peer drops a segment numbered outside its window without reading
    // it. After a timeout snd_nxt_ goes back to snd_una_, while the peer may
    // already hold everything up to snd_max_: numbered below its rcv_nxt, an
    // acknowledgement would be taken for an old duplicate, and with both
    // sides rewound neither would ever learn what the other has. So number
    // it just past the highest data sent; unless the peer has shown it holds
    // nothing past snd_una_, where it is then numbered. (A zero-window
    // probe's byte raises snd_max_ only while snd_nxt_ == snd_una_, and is
    // not data the peer has taken.)
    if (seq_lt(snd_una_, snd_nxt_)) return peer_stopped_at_una_ ? snd_una_ : snd_max_;
    return snd_nxt_;
}

void Connection::send_ack() {
    send_segment(ack, bare_segment_seq(), 0, 0, false);
}

void Connection::send_reset() {
    // Numbered where the peer expects the next byte, or it only challenges it.
    send_segment(static_cast<std::uint8_t>(rst | ack), bare_segment_seq(), 0, 0, false);
}

void Connection::send_challenge_ack() {
    const auto now = this->now();
    if (now - challenge_period_start_ >= std::chrono::seconds(1)) {
        challenge_period_start_ = now;
        challenges_in_period_ = 0;
    }
    if (challenges_in_period_ >= kMaxChallengeAcksPerSecond) return;
    ++challenges_in_period_;
    send_ack();
}

void Connection::schedule_ack() {
    if (!delayed_ack_at_) delayed_ack_at_ = now() + core_->options().delayed_ack;
}

void Connection::arm_rto() {
    if (!rto_at_) rto_at_ = now() + rtt_.rto();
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
    const bool recovering = recovery_.active() && cc_;
    const std::uint32_t cwnd = (cc_ ? cc_->cwnd() : mss_) + recovery_.limited_transmit(mss_);
    for (;;) {
        const std::uint32_t unsent = seq_lt(snd_nxt_, snd_end_) ? snd_end_ - snd_nxt_ : 0;
        const bool fin_pending = fin_queued_ && seq_le(snd_nxt_, snd_end_);
        if (unsent == 0 && !fin_pending) break;
        const std::uint32_t in_flight = flight();
        const std::uint32_t wnd = recovering ? snd_wnd_ : std::min(snd_wnd_, cwnd);
        std::uint32_t usable = wnd > in_flight ? wnd - in_flight : 0;
        if (recovering) usable = std::min(usable, recovery_.quota());
        std::uint32_t len = std::min({unsent, usable, mss_});
        const auto probe = path_mtu_probe(unsent, usable);
        if (probe) len = *probe - segment_overhead();
        if (len < unsent) {
            if (len == 0) break;
            // Sender side of silly-window avoidance.
            if (len < mss_ && len < max_snd_wnd_ / 2) break;
        }
        const bool with_fin = fin_pending && len == unsent;
        std::uint8_t flags = ack;
        if (len > 0 && len == unsent) flags |= psh;
        if (with_fin) flags |= fin;
        if (len > 0 && !pace(len)) break;
        const bool new_data = len > 0 && !seq_lt(snd_nxt_, snd_max_);
        if ((!timestamps_ || !echoes_usable_) && !timed_segment_ && new_data) {
            timed_segment_ = {{snd_nxt_ + len, now()}};
        }
        if (new_data) delivery_.on_sent(snd_nxt_, len, flight(), now());
        send_segment(flags, snd_nxt_, snd_nxt_ - snd_una_, len, false);
        if (probe) {
            path_mtu_.probe_sent(snd_nxt_, snd_nxt_ + len, *probe);
        } else if (len == mss_ && new_data && !path_mtu_.size_confirmed()) {
            path_mtu_.full_segment_sent(snd_nxt_, snd_nxt_ + len);
        }
        recovery_.on_sent(len);
        snd_nxt_ += len + (with_fin ? 1 : 0);
        snd_max_ = seq_max(snd_max_, snd_nxt_);
        arm_rto();
        arm_probe();
        if (with_fin) break;
    }
    const std::uint32_t unsent = seq_lt(snd_nxt_, snd_end_) ? snd_end_ - snd_nxt_ : 0;
    // Nothing more to send and room left: the rate measured from what is in
    // flight now is the application's, not the path's.
    if (unsent == 0 && flight() < cwnd) delivery_.on_app_limited(flight());
    if (unsent > 0 && snd_nxt_ == snd_una_ && !rto_at_ && !persist_at_ && !pace_at_) {
        // Nothing in flight and the window keeps the rest back: probe it.
        if (persist_interval_ == Clock::duration{}) persist_interval_ = rtt_.rto();
        persist_at_ = now() + persist_interval_;
    }
}

std::optional<std::uint32_t> Connection::path_mtu_probe(std::uint32_t unsent,
                                                        std::uint32_t usable) {
    // Probes go with new data while nothing is being repaired, so that a
    // lost one is told apart by its own retransmission; and only a whole
    // probe, since a short one would say nothing of the size.
    if (!path_mtu_.searching() || recovery_.active() || retransmissions_ > 0 ||
        snd_nxt_ != snd_max_) {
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
                                      (timestamps_ ? wire::kTimestampOptionLength : 0));
}

void Connection::on_path_mtu_changed() {
    mss_ = path_mtu_.size() - segment_overhead();
    core_->path_mtus().remember(remote_.address, path_mtu_.learnt());
}

double Connection::pacing_rate() const {
    // A short path has no bottleneck a burst could overflow: not paced.
    if (!cc_ || !long_path()) return 0;
    return cc_->pacing_rate(rtt_.srtt());
}

std::uint32_t Connection::offered_window_bound(std::uint32_t advertised) const {
    // On a long path a sender that grows its window until a queue overflows
    // (as a loss-based one does) is held to what the path carries in its
    // shortest round trip and a headroom: its flight fills the pipe and a
    // short queue, not the bottleneck's whole buffer, whose overflow costs it
    // thousands of segments repaired one a round trip without selective
    // acknowledgements.
    if (!long_path() || arrival_rate_ <= 0) return std::numeric_limits<std::uint32_t>::max();
    // While a hole is held the peer repairs it (one hole a round trip,
    // without selective acknowledgements) while its new data runs on past
    // it: the bound is then taken past the data held, not from the hole,
    // which would stall the sender there. It moves once a period only, so
    // that the acknowledgements in between keep the window unchanged, as
    // duplicates must (RFC 5681); a sender that saw the window change would
    // not count them.
    if (!out_of_order_.empty()) return std::max(advertised, hole_window_);
    return std::max(advertised, window_for_arrival_rate());
}

std::uint32_t Connection::window_for_arrival_rate() const {
    // The headroom is a quarter of a round trip's worth: a sender held by
    // the window keeps a queue of a quarter of a round trip at most, what a
    // bottleneck's buffer of a few dozen datagrams holds, and may still
    // raise its rate by a quarter a round trip. Once it does (it is the
    // window, not the path, that holds it back) the headroom is a whole
    // round trip's worth, so that it may double its rate each round trip as
    // in slow start; that shrinks three times as fast as a queue builds, so
    // a sender that reaches the bottleneck overshoots it by little.
    using Seconds = std::chrono::duration<double>;
    const double pipe = Seconds(rtt_.min_rtt()).count();
    const double queue = Seconds(standing_queue_).count();
    const double headroom = arrivals_rising_ ? std::max(kLeastWindowHeadroom * pipe,
                                                        pipe - kStandingQueueWeight * queue)
                                             : kLeastWindowHeadroom * pipe;
    const double window =
        std::max(arrival_rate_ * (pipe + headroom), static_cast<double>(kInitialReceiveBuffer));
    return static_cast<std::uint32_t>(std::min(window, 1e9));
}

bool Connection::long_path() const {
    // Judged by the quietest round trip, not the smoothed one: a path under
    // a millisecond whose round trip grew only by the queues a bulk transfer
    // fills (a local gateway's buffers) is still a short one.
    return rtt_.has_sample() && rtt_.min_rtt() >= std::chrono::milliseconds(1);
}

bool Connection::pace(std::uint32_t length) {
    const double rate = pacing_rate();
    if (rate == 0) return true;
    // New data leaves in bursts of a couple of milliseconds' worth (at
    // least a few segments): small enough for a bottleneck's queue, large
    // enough that the pacing timer wakes the worker a few hundred times a
    // second at most.
    const double burst =
        std::max(4.0 * mss_, rate * std::chrono::duration<double>(kPacingBurst).count());
    const auto now = this->now();
    if (pace_credit_ < 0) {
        pace_credit_ = burst;
    } else {
        pace_credit_ =
            std::min(burst, pace_credit_ +
                                rate * std::chrono::duration<double>(now - pace_counted_).count());
    }
    pace_counted_ = now;
    if (pace_credit_ >= length) {
        pace_credit_ -= length;
        return true;
    }
    const auto wait = std::chrono::duration<double>((length - pace_credit_) / rate);
    pace_at_ = now + std::chrono::ceil<Clock::duration>(wait);
    return false;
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
    const std::uint32_t available = seq_lt(snd_una_, snd_end_) ? snd_end_ - snd_una_ : 0;
    // No further than the window the peer offers now: a receiver may drop a
    // segment that runs past it whole, acknowledgement and all, and a peer
    // whose buffer filled would then never hear from us again. Into a closed
    // window goes one octet, as a probe.
    const std::uint32_t len = std::min({available, mss_, std::max<std::uint32_t>(snd_wnd_, 1)});
    const bool fin_sent = fin_queued_ && seq_gt(snd_max_, snd_end_);
    const bool with_fin = fin_sent && len == available;
    if (len == 0 && !with_fin) return 0;
    std::uint8_t flags = ack;
    if (len == available && len > 0) flags |= psh;
    if (with_fin) flags |= fin;
    send_segment(flags, snd_una_, 0, len, false);
    // The segment may take in bytes written since the original went, never
    // sent before: they are sent now, and the peer's acknowledgement of them
    // must not be refused as one of data never sent.
    snd_max_ = seq_max(snd_max_, snd_una_ + len);
    return len + (with_fin ? 1 : 0);
}

void Connection::repair() {
    const std::uint32_t sent = retransmit_first();
    recovery_.on_sent(sent);
    recovery_.repaired(now());
}

void Connection::on_retransmit_timeout(Effects& fx) {
    rto_at_.reset();
    const bool handshake = state_ == State::syn_sent || state_ == State::syn_received;
    if (!handshake && snd_nxt_ == snd_una_) return;
    if (retransmissions_ >= kMaxRetransmissions) {
        // Give up quietly: no reset, the peer is presumed gone.
        fail(Errc::connection_aborted, fx);
        return;
    }
    ++retransmissions_;
    rtt_.back_off();
    timed_segment_.reset();
    probe_at_.reset();
    probe_sent_ = false;
    probe_retransmitted_at_.reset();
    if (!handshake) {
        // A timeout that ends a fast recovery is that recovery's way out of
        // a window with many holes, not a guess that the path stalled: the
        // answer to a repair sent before it does not undo it.
        spurious_check_.reset();
        if (cc_ && timestamps_ && retransmissions_ == 1 && !recovery_.active()) {
            spurious_check_ = SpuriousCheck{SpuriousCheck::After::timeout, ts_now(), cc_->cwnd(),
                                            cc_->ssthresh(), recovery_.recover()};
        }
        if (timestamps_) timed_out_at_ = ts_now();
        window_before_probe_loss_.reset();
        if (cc_) cc_->on_timeout(snd_max_ - snd_una_);
        recovery_.on_timeout(snd_max_);
        // The same segment timed out again: where the path stopped carrying
        // its size, the retransmission goes at the size the search falls to,
        // timed from the estimate, since the timeouts told of the size and
        // not of the path's delay.
        const std::uint32_t available = seq_lt(snd_una_, snd_end_) ? snd_end_ - snd_una_ : 0;
        const std::uint32_t timed = std::min(available, mss_) + segment_overhead();
        if (path_mtu_.on_timeout(retransmissions_, timed, now()) ==
            PathMtuSearch::Verdict::lowered) {
            on_path_mtu_changed();
            rtt_.restart_back_off();
        }
    }
    const std::uint32_t sent = retransmit_first();
    if (!handshake) snd_nxt_ = snd_una_ + sent;
    arm_rto();
}

void Connection::arm_probe() {
    // A probe is timed by the smoothed round trip, which a short path does
    // not give (timestamps tick in milliseconds): there the retransmission
    // timer alone serves. One probe per episode, none during recovery or
    // once the timer has fired.
    if (!cc_ || !long_path() || recovery_.active() || probe_sent_ || retransmissions_ > 0 ||
        flight() == 0 || !rto_at_) {
        probe_at_.reset();
        return;
    }
    Clock::duration timeout = 2 * rtt_.srtt();
    // A lone segment's acknowledgement may be held by the peer's delayed
    // acknowledgement.
    if (flight() <= mss_) timeout += kWorstCaseDelayedAck;
    const auto at = now() + timeout;
    if (at >= *rto_at_) {
        probe_at_.reset();
        return;
    }
    probe_at_ = at;
}

void Connection::on_probe_timeout() {
    if (flight() == 0 || recovery_.active() || retransmissions_ > 0) return;
    // New data if there is some the peer's window takes (RFC 8985 7.3), else
    // the last segment sent again: its acknowledgement, or the duplicate it
    // provokes, tells what the tail lost.
    const std::uint32_t unsent = seq_lt(snd_nxt_, snd_end_) ? snd_end_ - snd_nxt_ : 0;
    const std::uint32_t window_room =
        seq_lt(snd_nxt_, snd_una_ + snd_wnd_) ? snd_una_ + snd_wnd_ - snd_nxt_ : 0;
    const std::uint32_t fresh = std::min({unsent, window_room, mss_});
    if (fresh > 0 && snd_nxt_ == snd_max_) {
        send_segment(static_cast<std::uint8_t>(ack | (fresh == unsent ? psh : 0)), snd_nxt_,
                     snd_nxt_ - snd_una_, fresh, false);
        snd_nxt_ += fresh;
        snd_max_ = snd_nxt_;
        probe_retransmitted_at_.reset();
    } else {
        const bool fin_sent = fin_queued_ && seq_gt(snd_max_, snd_end_);
        const std::uint32_t data_end = fin_sent ? snd_max_ - 1 : snd_max_;
        const std::uint32_t data = data_end - snd_una_;
        const std::uint32_t len = std::min(data, mss_);
        const std::uint32_t seq = data_end - len;
        if (len == 0 && !fin_sent) return;
        std::uint8_t flags = ack;
        if (len > 0 && seq + len == snd_end_) flags |= psh;
        if (fin_sent) flags |= fin;
        send_segment(flags, seq, seq - snd_una_, len, false);
        probe_retransmitted_at_ = ts_now();
    }
    probe_sent_ = true;
    rto_at_ = now() + rtt_.rto();
}

void Connection::end_probe_episode(const wire::TcpSegment& seg, std::uint32_t flight_before) {
    if (!probe_sent_) return;
    probe_sent_ = false;
    const auto retransmitted_at = std::exchange(probe_retransmitted_at_, std::nullopt);
    const auto& ts = seg.options().timestamps;
    // The acknowledgement echoes the probe's timestamp: the original of the
    // probed segment had not arrived.
    if (cc_ && retransmitted_at && echo_age(seg) && seq_ge(ts->echo_reply, *retransmitted_at) &&
        !recovery_.active()) {
        cc_->on_enter_recovery(flight_before);
        cc_->on_exit_recovery(flight());
    }
}

void Connection::on_persist_timeout() {
    persist_at_.reset();
    const std::uint32_t unsent = seq_lt(snd_nxt_, snd_end_) ? snd_end_ - snd_nxt_ : 0;
    if (unsent == 0 || snd_nxt_ != snd_una_) return;
    const std::uint32_t len = std::min({unsent, snd_wnd_, mss_});
    if (len > 0) {
        // The window is open but small: send what it takes.
        send_segment(static_cast<std::uint8_t>(ack | psh), snd_nxt_, 0, len, false);
        snd_nxt_ += len;
        snd_max_ = seq_max(snd_max_, snd_nxt_);
        arm_rto();
        persist_interval_ = {};
        return;
    }
    // Zero window: one byte beyond it, not counted as sent.
    send_segment(ack, snd_nxt_, 0, 1, false);
    snd_max_ = seq_max(snd_max_, snd_nxt_ + 1);
    persist_interval_ =
        std::min<Clock::duration>(persist_interval_ * 2, std::chrono::seconds(kMaxPersistInterval));
    persist_at_ = now() + persist_interval_;
}

}  // namespace tcpip::tcp
