// Segment arrival (RFC 9293 section 3.10.7), with timestamps and PAWS
// (RFC 7323), RTT sampling (RFC 6298) and loss recovery (RFC 5681, RFC 6582).
#include <algorithm>
#include <limits>

#include "tcp/connection.hpp"
#include "tcp/segment_acceptance.hpp"
#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

using namespace wire::tcp_flags;

void Connection::on_segment_syn_sent(const wire::TcpSegment& seg, Effects& fx) {
    const bool has_ack = seg.has(ack);
    if (has_ack && (seq_le(seg.ack(), snd_.iss) || seq_gt(seg.ack(), snd_.max))) {
        if (!seg.has(rst)) send_segment(rst, seg.ack(), 0, 0, false);
        return;
    }
    if (seg.has(rst)) {
        if (has_ack) fail(Errc::connection_refused, fx);
        return;
    }
    if (!seg.has(syn)) return;

    rcv_.irs = seg.seq();
    rcv_.nxt = rcv_.irs + 1;
    take_peer_syn_options(seg);
    if (!has_ack) {
        // Both sides opened at once: answer with our SYN again, acknowledging theirs.
        state_ = State::syn_received;
        snd_.wnd = seg.window();
        snd_.max_wnd = snd_.wnd;
        send_syn(true);
        return;
    }
    take_rtt_sample(seg, seg.ack());
    snd_.una = seg.ack();
    snd_.wnd = seg.window();
    snd_.max_wnd = snd_.wnd;
    snd_.wl1 = seg.seq();
    snd_.wl2 = seg.ack();
    retransmissions_ = 0;
    timers_.clear(Timer::rto);
    become_established(fx);
    send_ack();
}

void Connection::take_peer_syn_options(const wire::TcpSegment& seg) {
    const auto& o = seg.options();
    // Scaling is on both ways or neither: rcv.wscale says which.
    if (o.window_scale) {
        snd_.wscale = std::min<std::uint8_t>(*o.window_scale, 14);
        rcv_.wscale = kWindowScale;
    } else {
        snd_.wscale = 0;
        rcv_.wscale = 0;
    }
    ts_.enabled = o.timestamps.has_value();
    if (ts_.enabled) ts_.recent = o.timestamps->value;
    const std::uint32_t peer_mss = o.mss ? std::max<std::uint32_t>(*o.mss, 64) : kDefaultMss;
    mss_ = std::min<std::uint32_t>(peer_mss, host_->advertised_mss());
    if (ts_.enabled) mss_ -= static_cast<std::uint32_t>(wire::kTimestampOptionLength);
}

void Connection::become_established(Effects& fx) {
    state_ = State::established;
    recovery_.reset(snd_.iss + 1);
    path_mtu_ = PathMtuSearch(mss_ + segment_overhead(), host_->path_mtu(remote_.address), now());
    mss_ = path_mtu_.size() - segment_overhead();
    cc_.choose(mss_, rtt_, now());
    round_end_ = snd_.nxt;
    receive_window_.start(now());
    timers_.clear(Timer::dial);
    if (user_.dial) {
        fx.dial = std::move(user_.dial);
        user_.dial = nullptr;
        fx.stop_callback = std::move(user_.stop_callback);
    }
    if (user_.listener) fx.accepted_by = std::move(user_.listener);
}

void Connection::update_ts_recent(const wire::TcpSegment& seg) {
    const auto& ts = seg.options().timestamps;
    if (ts_.enabled && ts && seq_le(seg.seq(), ts_.last_ack_sent)) ts_.recent = ts->value;
}

AcceptanceState Connection::acceptance_state() const {
    return AcceptanceState{
        .rcv_nxt = rcv_.nxt,
        .rcv_wnd = static_cast<std::uint32_t>(receive_buffer_.free()),
        .max_rcv_wnd = rcv_.max_wnd,
        .snd_una = snd_.una,
        .snd_max = snd_.max,
        .max_snd_wnd = snd_.max_wnd,
        .timestamps = ts_.enabled,
        .ts_recent = ts_.recent,
        .syn_received = state_ == State::syn_received,
    };
}

void Connection::on_segment_synchronized(const wire::TcpSegment& seg, Effects& fx) {
    switch (classify(InboundSegment::of(seg), acceptance_state())) {
        case Acceptance::drop:
            return;
        case Acceptance::acknowledge:
            send_ack();
            return;
        case Acceptance::echo_duplicate:
            update_ts_recent(seg);
            send_ack();
            return;
        case Acceptance::challenge:
            send_challenge_ack();
            return;
        case Acceptance::reset:
            on_reset(fx);
            return;
        case Acceptance::take:
            break;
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
    if (seq_lt(snd_.wl1, seq) || (snd_.wl1 == seq && seq_le(snd_.wl2, ack_no))) {
        snd_.wnd = std::uint32_t{seg.window()} << snd_.wscale;
        snd_.wl1 = seq;
        snd_.wl2 = ack_no;
        snd_.max_wnd = std::max(snd_.max_wnd, snd_.wnd);
        if (snd_.wnd > 0 && timers_.armed(Timer::persist)) {
            timers_.clear(Timer::persist);
            timers_.persist_interval = {};
        }
    }
}

void Connection::record_rtt_sample(Clock::duration rtt) {
    rtt_.sample(std::chrono::duration_cast<RttEstimator::Duration>(rtt));
    cc_.on_rtt_sample(mss_, rtt_, rtt, now());
}

void Connection::take_rtt_sample(const wire::TcpSegment& seg, std::uint32_t ack_no) {
    // In fast recovery the peer's echoes are of whatever segment last moved
    // its left edge, and with thousands of segments held out of order they
    // were seen to echo a timestamp sent that same millisecond: a round trip
    // of zero on a 30 ms path, which would have the path taken for a local
    // one. Recovery's acknowledgements give no sample.
    if (recovery_.active()) {
        timing_.timed_segment.reset();
        return;
    }
    if (const auto age = echo_age(seg)) {
        timing_.echoes_usable = true;
        timing_.timed_segment.reset();
        const std::uint32_t echo = seg.options().timestamps->echo_reply;
        if (ts_.timed_out_at && seq_lt(echo, *ts_.timed_out_at)) return;
        ts_.timed_out_at.reset();
        if (*age < 60'000) record_rtt_sample(std::chrono::milliseconds(*age));
        return;
    }
    // No echo of ours (none agreed, or one a middlebox rewrote): the segment
    // timed on its way out gives the sample, RFC 6298's way.
    if (ts_.enabled) timing_.echoes_usable = false;
    if (timing_.timed_segment && seq_ge(ack_no, timing_.timed_segment->first)) {
        record_rtt_sample(now() - timing_.timed_segment->second);
        timing_.timed_segment.reset();
    }
}

std::optional<std::uint32_t> Connection::our_echo(const wire::TcpSegment& seg) const {
    if (!echo_age(seg)) return std::nullopt;
    return seg.options().timestamps->echo_reply;
}

std::optional<std::uint32_t> Connection::echo_age(const wire::TcpSegment& seg) const {
    const auto& ts = seg.options().timestamps;
    if (!ts_.enabled || !ts || ts->echo_reply == 0 || !ts_.first_sent) return std::nullopt;
    const std::uint32_t now = ts_now();
    if (seq_gt(ts->echo_reply, now) || seq_lt(ts->echo_reply, *ts_.first_sent)) return std::nullopt;
    return now - ts->echo_reply;
}

bool Connection::process_ack(const wire::TcpSegment& seg, Effects& fx) {
    const std::uint32_t ack_no = seg.ack();
    if (state_ == State::syn_received) {
        if (!(seq_gt(ack_no, snd_.una) && seq_le(ack_no, snd_.max))) {
            send_segment(rst, ack_no, 0, 0, false);
            return false;
        }
        take_rtt_sample(seg, ack_no);
        snd_.una = ack_no;
        snd_.wl1 = seg.seq() - 1;
        retransmissions_ = 0;
        timers_.clear(Timer::rto);
        become_established(fx);
    }
    if (seq_lt(ack_no, snd_.una)) return true;  // An old acknowledgement.

    const std::uint32_t old_window = snd_.wnd;
    update_send_window(seg);
    if (ack_no == snd_.una) {
        on_ack_of_nothing_new(seg, old_window);
        return true;
    }
    on_ack_of_new_data(seg);
    return fin_acknowledged(fx);
}

void Connection::on_ack_of_nothing_new(const wire::TcpSegment& seg, std::uint32_t old_window) {
    if (retransmissions_ > 0 && snd_.wnd < std::min(mss_, snd_.max - snd_.una)) {
        // The peer answers the retransmission with a window too small to
        // take it: it is there but not reading, which is the zero-window
        // case. Keep probing at the backed-off pace; a connection whose
        // peer answers is never given up.
        retransmissions_ = 0;
        peer_stopped_at_una_ = true;
    }
    const bool duplicate =
        seg.payload().empty() && !seg.has(fin) && snd_.wnd == old_window && snd_.nxt != snd_.una;
    if (!duplicate) return;
    if (probe_.sent() && !recovery_.active() && retransmissions_ == 0 &&
        seq_ge(seg.ack(), recovery_.recover())) {
        // The tail-loss probe went after two round trips without an
        // acknowledgement: a duplicate now says the probe got there and
        // the segment at snd.una did not.
        recover_hole_at_una();
        return;
    }
    const auto now = this->now();
    cc_->on_delivery(delivery_.on_duplicate(mss_, now), flight(), now);
    std::optional<SpuriousCheck> check;
    const auto outcome = recovery_.on_duplicate(seg.ack(), flight(), snd_.max, mss_, now, [&] {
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
    const std::uint32_t acked = ack_no - snd_.una;
    take_rtt_sample(seg, ack_no);
    const RateSample delivered = delivery_.on_ack(ack_no, acked, now());
    const std::uint32_t flight_before = snd_.max - snd_.una;
    send_buffer_.consume(std::min<std::size_t>(acked, send_buffer_.size()));
    snd_.una = ack_no;
    end_probe_episode(seg, flight_before);
    // An orphan whose peer takes something is still going somewhere.
    if (orphaned() && timers_.armed(Timer::linger)) start_orphan_timer();
    peer_stopped_at_una_ = false;
    if (seq_lt(snd_.nxt, snd_.una)) snd_.nxt = snd_.una;
    if (path_mtu_.on_ack(ack_no, now()) != PathMtuSearch::Verdict::none) on_path_mtu_changed();
    if (spurious_.pending()) judge_retransmission(seg);
    retransmissions_ = 0;
    update_congestion_state(ack_no, acked, delivered);
    if (snd_.nxt == snd_.una) {
        timers_.clear(Timer::rto);
    } else if (recovery_.restarts_timer(now(), rtt_.rto())) {
        timers_.set(Timer::rto, now() + rtt_.rto());
    }
    arm_probe();
}

void Connection::judge_retransmission(const wire::TcpSegment& seg) {
    const auto spurious = spurious_.judge(our_echo(seg));
    if (!spurious) return;
    const SpuriousCheck& check = *spurious;
    // The original arrived: the window goes back to where it was.
    cc_->restore(check.window);
    if (check.after == SpuriousCheck::After::timeout) {
        // What followed the retransmitted segment is not resent, and the
        // timer's back-off ends.
        snd_.nxt = snd_.max;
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
    const std::uint32_t outstanding = snd_.max - snd_.una;
    cc_->on_delivery(delivered, outstanding, now());
    if (seq_ge(ack_no, round_end_)) {
        round_end_ = snd_.nxt;
        cc_->on_round_start();
    }
    switch (recovery_.on_new_data(ack_no, acked, flight(), mss_)) {
        case LossRecovery::Ack::outside:
            cc_->on_ack(acked, outstanding, now(), rtt_.srtt());
            break;
        case LossRecovery::Ack::full:
            cc_->on_exit_recovery(outstanding);
            if (window_before_probe_loss_) {
                cc_->restore(*window_before_probe_loss_);
                window_before_probe_loss_.reset();
            }
            if (snd_.una != snd_.max && rtt_.has_sample() &&
                recovery_.lost_at_una(delivery_.sent_at(snd_.una), now(), rtt_.min_rtt())) {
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
    recovery_.begin_at_una(flight(), snd_.max, now(), cc_->ssthresh());
    fast_retransmit(check);
}

auto Connection::fast_retransmit_check() const -> std::optional<SpuriousCheck> {
    if (!ts_.enabled) return std::nullopt;
    return SpuriousCheck{SpuriousCheck::After::fast_retransmit, 0, cc_->saved(),
                         recovery_.recover()};
}

void Connection::note_probe_loss() {
    window_before_probe_loss_.reset();
    if (path_mtu_.probe_covers(snd_.una)) window_before_probe_loss_ = cc_->saved();
}

void Connection::fast_retransmit(std::optional<SpuriousCheck> check) {
    timers_.clear(Timer::probe);
    timing_.timed_segment.reset();
    repair();
    if (check) {
        check->retransmitted_at = ts_now();
        spurious_.arm(*check);
    }
}

bool Connection::fin_acknowledged(Effects& fx) {
    if (!(snd_.fin_queued && seq_gt(snd_.una, snd_.end))) return true;
    switch (state_) {
        case State::fin_wait_1:
            state_ = State::fin_wait_2;
            if (user_.closed) start_orphan_timer();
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

auto Connection::trim_to_window(const wire::TcpSegment& seg) const -> Arrival {
    Arrival a{
        seg.payload(), seg.seq(), seg.seq() + static_cast<std::uint32_t>(seg.payload().size()),
        seg.has(fin),  false,     false};
    // A single octet is how a peer probes a window it believes closed (RFC
    // 9293 3.8.6.1): the announcement that it opened may have been lost.
    // Data past the window last advertised finds one the peer did not know
    // of. Either way the peer learns the window now, not when held
    // acknowledgements go out.
    a.ack_now = a.payload.size() == 1 || (!a.payload.empty() && seq_gt(a.fin_seq, rcv_.adv));
    if (seq_lt(a.seq, rcv_.nxt)) {
        const std::uint32_t skip = rcv_.nxt - a.seq;
        a.payload = skip >= a.payload.size() ? a.payload.last(0) : a.payload.subspan(skip);
        a.seq = rcv_.nxt;
        if (!seg.payload().empty()) a.ack_now = true;
    }
    a.new_data = !a.payload.empty();
    if (!a.new_data) return a;
    const std::size_t offset = a.seq - rcv_.nxt;
    const std::size_t room = receive_buffer_.free();
    if (offset + a.payload.size() > room) {
        a.payload = a.payload.first(offset >= room ? 0 : room - offset);
        a.fin = false;
        a.ack_now = true;
    }
    return a;
}

bool Connection::store(const wire::TcpSegment& seg, const Arrival& a) {
    const std::uint32_t len = static_cast<std::uint32_t>(a.payload.size());
    const std::size_t offset = a.seq - rcv_.nxt;
    receive_window_.on_arrival(len, now());
    receive_window_.take_echo_round_trip(echo_age(seg));
    receive_buffer_.write_at(receive_buffer_.size() + offset, a.payload);
    if (offset != 0) {
        const std::uint32_t highest = out_of_order_.empty() ? rcv_.nxt : out_of_order_.end();
        if (seq_gt(a.seq, highest)) receive_window_.on_gap(a.seq - highest, now());
        if (out_of_order_.empty()) receive_window_.on_hole_opened(rcv_.advertised(), now(), rtt_);
        out_of_order_.note(a.seq, a.seq + len);
        return true;
    }
    receive_buffer_.commit(len);
    rcv_.nxt += len;
    receive_window_.on_in_order(len);
    ++acks_.segments_unacked;
    acks_.due_on_drain = seg.has(psh) || len < mss_;
    if (out_of_order_.empty()) return false;
    merge_out_of_order();
    return true;
}

void Connection::process_data(const wire::TcpSegment& seg, Effects& fx) {
    Arrival a = trim_to_window(seg);
    if (a.new_data && user_.closed) {
        // Nobody will read this: reset, as for a close with unread data.
        send_reset();
        fail(Errc::closed, fx);
        return;
    }
    if (!a.payload.empty() && store(seg, a)) a.ack_now = true;
    if (a.fin && a.fin_seq == rcv_.nxt) {
        process_fin(fx);
        return;
    }
    if (a.ack_now) {
        send_ack();
    } else {
        acknowledge_in_order_data();
    }
    measure_receive_rate(now());
}

void Connection::acknowledge_in_order_data() {
    if (acks_.segments_unacked == 0) return;
    if (batch_holds() && !ack_bound_reached()) {
        // One acknowledgement for the whole batch, sent at its end (or at
        // the flush that ends the run of batches it belongs to), and never
        // later than the delayed acknowledgement's timer: a thread that is
        // never idle may not flush for a long time.
        acks_.held = true;
        call_at_batch_end();
        schedule_ack();
        return;
    }
    // At most one acknowledgement per two full segments (RFC 1122 4.2.3.2,
    // RFC 5681 4.2); a lone one waits for the timer or the reader.
    if (acks_.segments_unacked >= 2) {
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
    const std::uint32_t unacknowledged = rcv_.nxt - ts_.last_ack_sent;
    const std::uint32_t half = static_cast<std::uint32_t>(receive_buffer_.capacity() / 2);
    return acks_.segments_unacked >= kMaxSegmentsPerHeldAck ||
           unacknowledged >= std::max(half, 2 * mss_);
}

void Connection::process_fin(Effects&) {
    rcv_.nxt += 1;
    rcv_.fin_received = true;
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
    const std::uint32_t next = out_of_order_.merge(rcv_.nxt);
    const std::uint32_t add = next - rcv_.nxt;
    if (add == 0) return;
    receive_buffer_.commit(add);
    rcv_.nxt = next;
    receive_window_.on_in_order(add);
}

void Connection::measure_receive_rate(Clock::time_point now) {
    const auto grown = receive_window_.measure_receive_rate(
        now, rtt_, !out_of_order_.empty(),
        {receive_buffer_.capacity(), receive_buffer_.size(), window_scaling()});
    // Beyond the stack's budget the window stops growing.
    if (grown && receive_share_.grow(*grown)) receive_buffer_.grow(*grown);
}

}  // namespace tcpip::tcp
