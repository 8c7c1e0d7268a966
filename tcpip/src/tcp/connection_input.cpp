// Segment arrival (RFC 9293 section 3.10.7), with timestamps and PAWS
// (RFC 7323), RTT sampling (RFC 6298) and loss recovery (RFC 5681, RFC 6582).
#include <algorithm>
#include <limits>

#include "stack_core.hpp"
#include "tcp/connection.hpp"
#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

using namespace wire::tcp_flags;

void Connection::on_segment_syn_sent(const wire::TcpSegment& seg, Effects& fx) {
    const bool has_ack = seg.has(ack);
    if (has_ack && (seq_le(seg.ack(), iss_) || seq_gt(seg.ack(), snd_max_))) {
        if (!seg.has(rst)) send_segment(rst, seg.ack(), 0, 0, false);
        return;
    }
    if (seg.has(rst)) {
        if (has_ack) fail(Errc::connection_refused, fx);
        return;
    }
    if (!seg.has(syn)) return;

    irs_ = seg.seq();
    rcv_nxt_ = irs_ + 1;
    take_peer_syn_options(seg);
    if (!has_ack) {
        // Both sides opened at once: answer with our SYN again, acknowledging theirs.
        state_ = State::syn_received;
        snd_wnd_ = seg.window();
        max_snd_wnd_ = snd_wnd_;
        send_syn(true);
        return;
    }
    take_rtt_sample(seg, seg.ack());
    snd_una_ = seg.ack();
    snd_wnd_ = seg.window();
    max_snd_wnd_ = snd_wnd_;
    snd_wl1_ = seg.seq();
    snd_wl2_ = seg.ack();
    retransmissions_ = 0;
    rto_at_.reset();
    become_established(fx);
    send_ack();
}

void Connection::take_peer_syn_options(const wire::TcpSegment& seg) {
    const auto& o = seg.options();
    if (o.window_scale) {
        window_scaling_ = true;
        snd_wscale_ = std::min<std::uint8_t>(*o.window_scale, 14);
        rcv_wscale_ = kWindowScale;
    } else {
        window_scaling_ = false;
        snd_wscale_ = 0;
        rcv_wscale_ = 0;
    }
    timestamps_ = o.timestamps.has_value();
    if (timestamps_) ts_recent_ = o.timestamps->value;
    const std::uint32_t peer_mss = o.mss ? std::max<std::uint32_t>(*o.mss, 64) : kDefaultMss;
    mss_ = std::min<std::uint32_t>(peer_mss, core_->advertised_mss());
    if (timestamps_) mss_ -= static_cast<std::uint32_t>(wire::kTimestampOptionLength);
}

void Connection::become_established(Effects& fx) {
    state_ = State::established;
    recovery_.reset(iss_ + 1);
    path_mtu_ =
        PathMtuSearch(mss_ + segment_overhead(), core_->path_mtus().find(remote_.address), now());
    mss_ = path_mtu_.size() - segment_overhead();
    choose_controller();
    // The handshake's round trip, taken before there was a controller, is
    // the model's first sample of the path's delay.
    if (rtt_.has_sample()) cc_->on_rtt_sample(rtt_.min_rtt(), now());
    round_end_ = snd_nxt_;
    receive_space_start_ = now();
    dial_at_.reset();
    if (dial_handler_) {
        fx.dial = std::move(dial_handler_);
        dial_handler_ = nullptr;
        fx.stop_callback = std::move(stop_callback_);
    }
    if (listener_) fx.accepted_by = std::move(listener_);
}

bool Connection::acceptable(const wire::TcpSegment& seg) const {
    const std::uint32_t len = seg.sequence_length();
    const std::uint32_t wnd = static_cast<std::uint32_t>(receive_buffer_.free());
    const std::uint32_t seq = seg.seq();
    if (len == 0) {
        if (wnd == 0) return seq == rcv_nxt_;
        return seq_le(rcv_nxt_, seq) && seq_lt(seq, rcv_nxt_ + wnd);
    }
    // A segment starting at rcv_nxt_ is taken even into a closed window, so
    // that its acknowledgement and FIN are seen; data that does not fit is cut.
    return seq_lt(seq, rcv_nxt_ + std::max<std::uint32_t>(wnd, 1)) && seq_gt(seq + len, rcv_nxt_);
}

bool Connection::ack_in_range(std::uint32_t ack_no) const {
    return seq_ge(ack_no, snd_una_ - max_snd_wnd_) && seq_le(ack_no, snd_max_);
}

bool Connection::recent_duplicate(const wire::TcpSegment& seg) const {
    const std::uint32_t end = seg.seq() + seg.sequence_length();
    return seq_le(end, rcv_nxt_) && seq_ge(seg.seq(), rcv_nxt_ - max_rcv_wnd_);
}

void Connection::update_ts_recent(const wire::TcpSegment& seg) {
    const auto& ts = seg.options().timestamps;
    if (timestamps_ && ts && seq_le(seg.seq(), last_ack_sent_)) ts_recent_ = ts->value;
}

void Connection::on_segment_synchronized(const wire::TcpSegment& seg, Effects& fx) {
    // The checks run in RFC 7323's order (5.3): PAWS (R1), the window (R2),
    // and only for a segment that passed both, and RFC 5961's test of its
    // acknowledgement, the update of TS.Recent (R3). Whatever a segment that
    // fails them carries is never taken: not its timestamp, not its data.
    const auto& ts = seg.options().timestamps;
    if (timestamps_ && ts && !seg.has(rst) && seq_lt(ts->value, ts_recent_)) {
        send_ack();  // PAWS: an old duplicate.
        return;
    }
    if (!acceptable(seg)) {
        if (seg.has(rst)) return;
        if (seg.has(syn)) {
            send_challenge_ack();
            return;
        }
        // A retransmission of data already taken is answered with its own
        // timestamp: after an outage, the peer must not measure the whole
        // silence before it as one round trip. Only from within the largest
        // window advertised, so that a segment from anywhere in the sequence
        // space cannot set the echo.
        if (recent_duplicate(seg)) update_ts_recent(seg);
        send_ack();
        return;
    }
    if (seg.has(rst)) {
        if (seg.seq() == rcv_nxt_) {
            on_reset(fx);
        } else {
            send_challenge_ack();  // In the window but not exact.
        }
        return;
    }
    if (seg.has(syn)) {
        send_challenge_ack();
        return;
    }
    if (!seg.has(ack)) return;
    if (state_ != State::syn_received && !ack_in_range(seg.ack())) {
        send_challenge_ack();
        return;
    }
    update_ts_recent(seg);

    if (!process_ack(seg, fx)) return;

    switch (state_) {
        case State::established:
        case State::fin_wait_1:
        case State::fin_wait_2:
            process_data(seg, fx);
            break;
        case State::time_wait:
            if (seg.has(fin)) {
                send_ack();
                enter_time_wait();
            }
            break;
        default:
            break;
    }
    if (state_ != State::closed) output();
    collect_ready_handlers(fx);
}

void Connection::on_reset(Effects& fx) {
    switch (state_) {
        case State::syn_received:
            if (active_open_) {
                fail(Errc::connection_refused, fx);
            } else {
                finish_closed(fx);
            }
            break;
        case State::established:
        case State::fin_wait_1:
        case State::fin_wait_2:
        case State::close_wait:
            fail(Errc::connection_reset, fx);
            break;
        default:
            finish_closed(fx);
            break;
    }
}

void Connection::update_send_window(const wire::TcpSegment& seg) {
    const std::uint32_t seq = seg.seq();
    const std::uint32_t ack_no = seg.ack();
    if (seq_lt(snd_wl1_, seq) || (snd_wl1_ == seq && seq_le(snd_wl2_, ack_no))) {
        snd_wnd_ = std::uint32_t{seg.window()} << snd_wscale_;
        snd_wl1_ = seq;
        snd_wl2_ = ack_no;
        max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
        if (snd_wnd_ > 0 && persist_at_) {
            persist_at_.reset();
            persist_interval_ = {};
        }
    }
}

void Connection::choose_controller() {
    // A path whose shortest round trip is a millisecond or more has a
    // bottleneck worth modelling, and is paced. On a shorter one nothing is
    // paced and the round trip is below the timestamps' resolution, so no
    // model can be made of it: there CUBIC's window, which only a loss stops
    // growing, keeps the local path full. The handshake decides here.
    model_based_ = long_path();
    cc_ = model_based_ ? make_bbr(mss_) : make_cubic(mss_);
}

void Connection::record_rtt_sample(Clock::duration rtt) {
    rtt_.sample(std::chrono::duration_cast<RttEstimator::Duration>(rtt));
    if (!cc_) return;
    if (model_based_ && !long_path()) {
        // The shortest round trip only falls, so a later sample can only
        // show a local path that the handshake, slowed by a busy machine,
        // took for a long one: CUBIC goes on with the window so far, still
        // in slow start.
        const std::uint32_t cwnd = cc_->cwnd();
        cc_ = make_cubic(mss_);
        cc_->restore(cwnd, std::numeric_limits<std::int32_t>::max());
        model_based_ = false;
    }
    cc_->on_rtt_sample(rtt, now());
}

void Connection::take_rtt_sample(const wire::TcpSegment& seg, std::uint32_t ack_no) {
    // In fast recovery the peer's echoes are of whatever segment last moved
    // its left edge, and with thousands of segments held out of order they
    // were seen to echo a timestamp sent that same millisecond: a round trip
    // of zero on a 30 ms path, which would have the path taken for a local
    // one. Recovery's acknowledgements give no sample.
    if (recovery_.active()) {
        timed_segment_.reset();
        return;
    }
    if (const auto age = echo_age(seg)) {
        echoes_usable_ = true;
        timed_segment_.reset();
        const std::uint32_t echo = seg.options().timestamps->echo_reply;
        if (timed_out_at_ && seq_lt(echo, *timed_out_at_)) return;
        timed_out_at_.reset();
        if (*age < 60'000) record_rtt_sample(std::chrono::milliseconds(*age));
        return;
    }
    // No echo of ours (none agreed, or one a middlebox rewrote): the segment
    // timed on its way out gives the sample, RFC 6298's way.
    if (timestamps_) echoes_usable_ = false;
    if (timed_segment_ && seq_ge(ack_no, timed_segment_->first)) {
        record_rtt_sample(now() - timed_segment_->second);
        timed_segment_.reset();
    }
}

std::optional<std::uint32_t> Connection::echo_age(const wire::TcpSegment& seg) const {
    const auto& ts = seg.options().timestamps;
    if (!timestamps_ || !ts || ts->echo_reply == 0 || !first_ts_sent_) return std::nullopt;
    const std::uint32_t now = ts_now();
    if (seq_gt(ts->echo_reply, now) || seq_lt(ts->echo_reply, *first_ts_sent_)) return std::nullopt;
    return now - ts->echo_reply;
}

bool Connection::process_ack(const wire::TcpSegment& seg, Effects& fx) {
    const std::uint32_t ack_no = seg.ack();
    if (state_ == State::syn_received) {
        if (!(seq_gt(ack_no, snd_una_) && seq_le(ack_no, snd_max_))) {
            send_segment(rst, ack_no, 0, 0, false);
            return false;
        }
        take_rtt_sample(seg, ack_no);
        snd_una_ = ack_no;
        snd_wl1_ = seg.seq() - 1;
        retransmissions_ = 0;
        rto_at_.reset();
        become_established(fx);
    }
    if (seq_lt(ack_no, snd_una_)) return true;  // An old acknowledgement.

    const std::uint32_t old_window = snd_wnd_;
    update_send_window(seg);
    if (ack_no == snd_una_) {
        on_ack_of_nothing_new(seg, old_window);
        return true;
    }
    on_ack_of_new_data(seg);
    return fin_acknowledged(fx);
}

void Connection::on_ack_of_nothing_new(const wire::TcpSegment& seg, std::uint32_t old_window) {
    if (retransmissions_ > 0 && snd_wnd_ < std::min(mss_, snd_max_ - snd_una_)) {
        // The peer answers the retransmission with a window too small to
        // take it: it is there but not reading, which is the zero-window
        // case. Keep probing at the backed-off pace; a connection whose
        // peer answers is never given up.
        retransmissions_ = 0;
        peer_stopped_at_una_ = true;
    }
    const bool duplicate =
        seg.payload().empty() && !seg.has(fin) && snd_wnd_ == old_window && snd_nxt_ != snd_una_;
    if (!duplicate || !cc_) return;
    const auto now = this->now();
    cc_->on_delivery(delivery_.on_duplicate(mss_, now), flight(), now);
    std::optional<SpuriousCheck> check;
    const auto outcome = recovery_.on_duplicate(seg.ack(), flight(), snd_max_, mss_, now, [&] {
        check = fast_retransmit_check();
        note_probe_loss();
        cc_->on_enter_recovery(flight());
        return cc_->ssthresh();
    });
    if (outcome == LossRecovery::Duplicate::begins) {
        fast_retransmit(check);
    } else if (rtt_.has_sample() && recovery_.repair_overdue(now, rtt_.estimate())) {
        repair();
    }
}

void Connection::on_ack_of_new_data(const wire::TcpSegment& seg) {
    const std::uint32_t ack_no = seg.ack();
    const std::uint32_t acked = ack_no - snd_una_;
    take_rtt_sample(seg, ack_no);
    const RateSample delivered = delivery_.on_ack(ack_no, acked, now());
    const std::uint32_t flight_before = snd_max_ - snd_una_;
    send_buffer_.consume(std::min<std::size_t>(acked, send_buffer_.size()));
    snd_una_ = ack_no;
    end_probe_episode(seg, flight_before);
    // An orphan whose peer takes something is still going somewhere.
    if (orphaned() && linger_at_) start_orphan_timer();
    peer_stopped_at_una_ = false;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (path_mtu_.on_ack(ack_no, now()) != PathMtuSearch::Verdict::none) on_path_mtu_changed();
    if (spurious_check_) judge_retransmission(seg);
    retransmissions_ = 0;
    if (cc_) update_congestion_state(ack_no, acked, delivered);
    if (snd_nxt_ == snd_una_) {
        rto_at_.reset();
    } else if (recovery_.restarts_timer(now(), rtt_.rto())) {
        rto_at_ = now() + rtt_.rto();
    }
    arm_probe();
}

void Connection::judge_retransmission(const wire::TcpSegment& seg) {
    const SpuriousCheck check = *spurious_check_;
    spurious_check_.reset();
    const auto& ts = seg.options().timestamps;
    if (!cc_ || !echo_age(seg) || !seq_lt(ts->echo_reply, check.retransmitted_at)) {
        return;
    }
    // The original arrived: the window goes back to where it was.
    cc_->restore(check.cwnd, check.ssthresh);
    if (check.after == SpuriousCheck::After::timeout) {
        // What followed the retransmitted segment is not resent, and the
        // timer's back-off ends.
        snd_nxt_ = snd_max_;
        recovery_.undo_timeout(check.recover);
        rtt_.restart_back_off();
    } else {
        // The duplicates came from segments that arrived out of order or
        // twice, not from a hole: the recovery ends here, before each
        // acknowledgement of the flight reads as a partial one and sends the
        // segment after it again.
        recovery_.undo_fast_recovery(check.recover);
        window_before_probe_loss_.reset();
    }
}

void Connection::update_congestion_state(std::uint32_t ack_no, std::uint32_t acked,
                                         const RateSample& delivered) {
    const std::uint32_t outstanding = snd_max_ - snd_una_;
    cc_->on_delivery(delivered, outstanding, now());
    if (seq_ge(ack_no, round_end_)) {
        round_end_ = snd_nxt_;
        cc_->on_round_start();
    }
    switch (recovery_.on_new_data(ack_no, acked, flight(), mss_)) {
        case LossRecovery::Ack::outside:
            cc_->on_ack(acked, outstanding, now(), rtt_.srtt());
            break;
        case LossRecovery::Ack::full:
            cc_->on_exit_recovery(outstanding);
            if (window_before_probe_loss_) {
                cc_->restore(window_before_probe_loss_->first, window_before_probe_loss_->second);
                window_before_probe_loss_.reset();
            }
            if (snd_una_ != snd_max_ && rtt_.has_sample() &&
                recovery_.lost_at_una(delivery_.sent_at(snd_una_), now(), rtt_.min_rtt())) {
                recover_hole_at_una();
            }
            break;
        case LossRecovery::Ack::partial:
            // Another hole: one more segment lost.
            window_before_probe_loss_.reset();
            cc_->on_lost(mss_);
            repair();
            break;
    }
}

void Connection::recover_hole_at_una() {
    const auto check = fast_retransmit_check();
    note_probe_loss();
    cc_->on_enter_recovery(flight());
    recovery_.begin_at_una(flight(), snd_max_, now(), cc_->ssthresh());
    fast_retransmit(check);
}

auto Connection::fast_retransmit_check() const -> std::optional<SpuriousCheck> {
    if (!timestamps_) return std::nullopt;
    return SpuriousCheck{SpuriousCheck::After::fast_retransmit, 0, cc_->cwnd(), cc_->ssthresh(),
                         recovery_.recover()};
}

void Connection::note_probe_loss() {
    window_before_probe_loss_.reset();
    if (path_mtu_.probe_covers(snd_una_))
        window_before_probe_loss_ = {{cc_->cwnd(), cc_->ssthresh()}};
}

void Connection::fast_retransmit(std::optional<SpuriousCheck> check) {
    probe_at_.reset();
    timed_segment_.reset();
    repair();
    if (check) {
        check->retransmitted_at = ts_now();
        spurious_check_ = check;
    }
}

bool Connection::fin_acknowledged(Effects& fx) {
    if (!(fin_queued_ && seq_gt(snd_una_, snd_end_))) return true;
    switch (state_) {
        case State::fin_wait_1:
            state_ = State::fin_wait_2;
            if (user_closed_) start_orphan_timer();
            break;
        case State::closing:
            enter_time_wait();
            break;
        case State::last_ack:
            finish_closed(fx);
            return false;
        default:
            break;
    }
    return true;
}

void Connection::process_data(const wire::TcpSegment& seg, Effects& fx) {
    auto payload = seg.payload();
    std::uint32_t seq = seg.seq();
    const std::uint32_t fin_seq = seq + static_cast<std::uint32_t>(payload.size());
    bool fin_ok = seg.has(fin);
    // A single octet is how a peer probes a window it believes closed (RFC
    // 9293 3.8.6.1): the announcement that it opened may have been lost.
    // Data past the window last advertised finds one the peer did not know
    // of. Either way the peer learns the window now, not when held
    // acknowledgements go out.
    bool ack_now = payload.size() == 1 || (!payload.empty() && seq_gt(fin_seq, rcv_adv_));

    if (seq_lt(seq, rcv_nxt_)) {
        const std::uint32_t skip = rcv_nxt_ - seq;
        payload = skip >= payload.size() ? payload.last(0) : payload.subspan(skip);
        seq = rcv_nxt_;
        if (!seg.payload().empty()) ack_now = true;
    }
    if (!payload.empty()) {
        if (user_closed_) {
            // Nobody will read this: reset, as for a close with unread data.
            send_reset();
            fail(Errc::closed, fx);
            return;
        }
        const std::size_t offset = seq - rcv_nxt_;
        const std::size_t room = receive_buffer_.free();
        if (offset >= room) {
            payload = payload.first(0);
            fin_ok = false;
            ack_now = true;
        } else if (offset + payload.size() > room) {
            payload = payload.first(room - offset);
            fin_ok = false;
            ack_now = true;
        }
        if (!payload.empty()) {
            const std::uint32_t len = static_cast<std::uint32_t>(payload.size());
            arrived_bytes_ += len;
            take_echo_round_trip(seg);
            receive_buffer_.write_at(receive_buffer_.size() + offset, payload);
            if (offset == 0) {
                receive_buffer_.commit(len);
                rcv_nxt_ += len;
                receive_space_bytes_ += len;
                if (!out_of_order_.empty()) {
                    merge_out_of_order();
                    ack_now = true;
                }
                ++segments_unacked_;
                ack_due_on_drain_ = seg.has(psh) || len < mss_;
            } else {
                if (out_of_order_.empty()) {
                    hole_window_ = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
                    hole_opened_at_ = now();
                }
                note_out_of_order(seq, seq + len);
                ack_now = true;
            }
        }
    }
    if (fin_ok && fin_seq == rcv_nxt_) {
        process_fin(fx);
        return;
    }
    if (ack_now) {
        send_ack();
    } else {
        acknowledge_in_order_data();
    }
    measure_receive_rate(now());
}

void Connection::acknowledge_in_order_data() {
    if (segments_unacked_ == 0) return;
    if (batch_holds() && !ack_bound_reached()) {
        // One acknowledgement for the whole batch, sent at its end (or at
        // the flush that ends the run of batches it belongs to), and never
        // later than the delayed acknowledgement's timer: a thread that is
        // never idle may not flush for a long time.
        ack_held_ = true;
        call_at_batch_end();
        schedule_ack();
        return;
    }
    // At most one acknowledgement per two full segments (RFC 1122 4.2.3.2,
    // RFC 5681 4.2); a lone one waits for the timer or the reader.
    if (segments_unacked_ >= 2) {
        send_ack();
    } else {
        schedule_ack();
    }
}

bool Connection::ack_bound_reached() const {
    // A batch can hold hundreds of segments. The sender's window moves only
    // with acknowledgements, and every one it gets lets it send as much as it
    // acknowledges at once: so none waits for more than half of the receive
    // buffer (the sender keeps the other half of its window to send from
    // meanwhile), nor for more than a few dozen segments (the bursts that
    // follow a stretched acknowledgement stay about as long as those after a
    // receiver that acknowledges its input 64 KiB at a time, and a sender
    // counting acknowledgements rather than bytes still opens its window).
    const std::uint32_t unacknowledged = rcv_nxt_ - last_ack_sent_;
    const std::uint32_t half = static_cast<std::uint32_t>(receive_buffer_.capacity() / 2);
    return segments_unacked_ >= kMaxSegmentsPerHeldAck ||
           unacknowledged >= std::max(half, 2 * mss_);
}

void Connection::process_fin(Effects&) {
    rcv_nxt_ += 1;
    fin_received_ = true;
    switch (state_) {
        case State::established:
            state_ = State::close_wait;
            break;
        case State::fin_wait_1:
            state_ = State::closing;
            break;
        case State::fin_wait_2:
            enter_time_wait();
            break;
        default:
            break;
    }
    send_ack();
}

void Connection::merge_out_of_order() {
    while (!out_of_order_.empty() && seq_le(out_of_order_.front().first, rcv_nxt_)) {
        const auto [begin, end] = out_of_order_.front();
        if (seq_gt(end, rcv_nxt_)) {
            const std::uint32_t add = end - rcv_nxt_;
            receive_buffer_.commit(add);
            rcv_nxt_ = end;
            receive_space_bytes_ += add;
        }
        out_of_order_.erase(out_of_order_.begin());
    }
}

void Connection::note_out_of_order(std::uint32_t begin, std::uint32_t end) {
    auto it = std::find_if(out_of_order_.begin(), out_of_order_.end(),
                           [&](const auto& r) { return seq_ge(r.second, begin); });
    if (it == out_of_order_.end() || seq_lt(end, it->first)) {
        if (out_of_order_.size() >= kMaxOutOfOrderRanges) return;
        out_of_order_.insert(it, {begin, end});
        return;
    }
    // Overlaps or touches *it: widen it, then swallow the ranges it reaches.
    if (seq_lt(begin, it->first)) it->first = begin;
    if (seq_gt(end, it->second)) it->second = end;
    auto next = it + 1;
    while (next != out_of_order_.end() && seq_le(next->first, it->second)) {
        it->second = seq_max(it->second, next->second);
        next = out_of_order_.erase(next);
        it = next - 1;
    }
}

void Connection::take_echo_round_trip(const wire::TcpSegment& seg) {
    // The peer echoes the timestamp of the last acknowledgement it had, and
    // a sender the window or its own window holds back sends as soon as an
    // acknowledgement comes: the quickest echo of a period took one round
    // trip, with whatever queue stood on the way of the data.
    const auto age = echo_age(seg);
    if (!age || *age >= 60'000) return;
    const std::uint32_t ms = *age;
    period_echo_round_trip_ = std::min(ms, period_echo_round_trip_.value_or(ms));
}

void Connection::measure_receive_rate(Clock::time_point now) {
    const std::size_t capacity = receive_buffer_.capacity();
    const Clock::duration round_trip =
        rtt_.has_sample() ? std::max<Clock::duration>(rtt_.srtt(), std::chrono::milliseconds(1))
                          : Clock::duration(std::chrono::milliseconds(10));
    // The rate is taken over a round trip, and over no less than a period
    // far longer than a scheduling delay. Whatever queued while the receiving
    // thread was not running arrives in one go, far faster than the peer
    // sends; over a single short round trip such a burst looks like a fast
    // path, and a window grown for it only lets the sender overrun the queues
    // on the way.
    const Clock::duration period = std::max<Clock::duration>(round_trip, kMinReceiveRatePeriod);
    const Clock::duration elapsed = now - receive_space_start_;
    if (elapsed < period) return;
    const double arrived =
        static_cast<double>(arrived_bytes_) / std::chrono::duration<double>(elapsed).count();
    arrivals_rising_ = arrived >= kRisingArrivalRate * arrival_rate_;
    arrival_rate_ = std::max(arrived, arrival_rate_ * kArrivalRateDecay);
    arrived_bytes_ = 0;
    if (period_echo_round_trip_ && rtt_.has_sample()) {
        const Clock::duration echoed = std::chrono::milliseconds(*period_echo_round_trip_);
        standing_queue_ = std::max<Clock::duration>(echoed - rtt_.min_rtt(), {});
        period_echo_round_trip_.reset();
    }
    if (!out_of_order_.empty() && now - hole_opened_at_ >= period) {
        const std::uint32_t past_held = out_of_order_.back().second - rcv_nxt_;
        hole_window_ = std::max(hole_window_, past_held + window_for_arrival_rate());
    }
    const std::uint64_t per_round_trip = static_cast<std::uint64_t>(receive_space_bytes_) *
                                         static_cast<std::uint64_t>(round_trip.count()) /
                                         static_cast<std::uint64_t>(elapsed.count());
    // At that rate the peer fills over half the buffer in one round trip
    // while the reader keeps up: the window, not the reader, is what limits
    // the transfer.
    if (window_scaling_ && capacity < kMaxReceiveBuffer && per_round_trip * 2 > capacity &&
        receive_buffer_.size() < capacity / 2) {
        // Beyond the stack's budget the window stops growing (it never
        // shrinks: what was offered stays offered).
        const std::size_t grown = std::min(capacity * 2, kMaxReceiveBuffer);
        if (receive_share_.grow(grown)) receive_buffer_.grow(grown);
    }
    receive_space_bytes_ = 0;
    receive_space_start_ = now;
}

}  // namespace tcpip::tcp
