#include "tcp/connection.hpp"

#include <algorithm>
#include <array>

#include "listener_state.hpp"
#include "tcp/connection_handle.hpp"
#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

namespace {
std::chrono::microseconds micros(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::microseconds>(ms);
}
}  // namespace

Connection::Connection(std::shared_ptr<ConnectionHost> host, const ConnectionSettings& settings,
                       FlowKey key, FullAddress local, FullAddress remote, std::uint32_t iss,
                       std::uint32_t ts_offset)
    : host_(std::move(host)),
      settings_(settings),
      key_(key),
      local_(local),
      remote_(remote),
      snd_(SendSequence::starting_at(iss)),
      send_share_(host_->buffer_budget().share(kInitialSendBuffer, kLeastSendBuffer)),
      send_buffer_(send_share_.bytes()),
      rtt_(micros(settings_.initial_rto), micros(settings_.min_rto), micros(settings_.max_rto)),
      receive_share_(host_->buffer_budget().share(kInitialReceiveBuffer, kLeastReceiveBuffer)),
      receive_buffer_(receive_share_.bytes()),
      ts_{.offset = ts_offset, .first_sent = {}, .timed_out_at = {}} {}

Connection::~Connection() = default;

void Connection::DialCanceller::operator()() const {
    if (auto c = connection.lock()) c->cancel_dial();
}

void Connection::start_dial(Clock::time_point deadline, std::stop_token stop,
                            Stack::DialHandler handler, Batch& batch, Clock::time_point at) {
    {
        std::lock_guard lock(mutex_);
        const InBatch in(*this, batch, at);
        active_open_ = true;
        user_.dial = std::move(handler);
        state_ = State::syn_sent;
        send_syn(false);
        arm_rto();
        timers_.set(Timer::dial, deadline);
        reschedule();
    }
    if (!stop.stop_possible()) return;
    auto callback = std::make_unique<StopCallback>(stop, DialCanceller{weak_from_this()});
    std::lock_guard lock(mutex_);
    if (user_.dial) user_.stop_callback = std::move(callback);
    // Otherwise the dial is over and `callback` goes away here; it never runs
    // under this lock because the dial can no longer be cancelled.
}

void Connection::start_passive(const wire::TcpSegment& syn, std::shared_ptr<ListenerState> listener,
                               Batch& batch, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    const InBatch in(*this, batch, at);
    active_open_ = false;
    user_.listener = std::move(listener);
    rcv_.irs = syn.seq();
    rcv_.nxt = rcv_.irs + 1;
    take_peer_syn_options(syn);
    snd_.wnd = syn.window();
    snd_.max_wnd = snd_.wnd;
    state_ = State::syn_received;
    send_syn(true);
    arm_rto();
    reschedule();
}

void Connection::cancel_dial() {
    Effects fx;
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        if (!user_.dial) return;
        fail(Errc::cancelled, fx);
    }
    run(fx, batch);
}

void Connection::on_segment(const wire::TcpSegment& seg, Batch& batch, Clock::time_point at) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        const InBatch in(*this, batch, at);
        switch (state_) {
            case State::closed:
                break;
            case State::syn_sent:
                on_segment_syn_sent(seg, fx);
                break;
            default:
                on_segment_synchronized(seg, fx);
                break;
        }
        reschedule();
    }
    run(fx, batch);
}

void Connection::on_timer(Clock::time_point now) {
    Effects fx;
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        // What the timers do is timed once the lock is taken: the worker's
        // `now` only says which deadlines have passed.
        const InBatch in(*this, batch, host_->now(batch));
        timers_.woken();
        if (timers_.fired(Timer::dial, now)) {
            timers_.clear(Timer::dial);
            if (user_.dial) fail(Errc::timed_out, fx);
        }
        if (state_ != State::closed && timers_.fired(Timer::rto, now)) on_retransmit_timeout(fx);
        if (state_ != State::closed && timers_.fired(Timer::persist, now)) on_persist_timeout();
        if (state_ != State::closed && timers_.fired(Timer::delayed_ack, now)) send_ack();
        if (state_ != State::closed && timers_.fired(Timer::probe, now)) {
            timers_.clear(Timer::probe);
            on_probe_timeout();
        }
        if (state_ != State::closed && timers_.fired(Timer::pace, now)) {
            timers_.clear(Timer::pace);
            output();
        }
        if (state_ != State::closed && timers_.fired(Timer::linger, now)) {
            // An orphan the peer kept from finishing is reset, so the peer
            // lets go of it too; TIME-WAIT and FIN-WAIT-2 end quietly.
            if (state_ != State::time_wait && state_ != State::fin_wait_2) send_reset();
            finish_closed(fx);
        }
        reschedule();
    }
    run(fx, batch);
}

void Connection::on_path_restored(Clock::time_point at) {
    Batch batch;
    std::lock_guard lock(mutex_);
    const InBatch in(*this, batch, at);
    const bool handshake = state_ == State::syn_sent || state_ == State::syn_received;
    // Only a timer that has already fired and backed off waits too long; an
    // unanswered SYN is worth sending again at once either way.
    if (state_ == State::closed || !timers_.armed(Timer::rto) ||
        (!handshake && retransmissions_ == 0))
        return;
    // Whatever the timer grew to while nothing got through says nothing about
    // the path now: send again at once, and time from the estimate.
    const std::uint32_t sent = retransmit_first();
    if (!handshake) snd_.nxt = snd_.una + sent;
    timing_.timed_segment.reset();
    rtt_.restart_back_off();
    timers_.set(Timer::rto, now() + rtt_.rto());
    reschedule();
}

bool Connection::window_opened() const {
    // Tell the peer when the window it knows has become too small to keep it
    // sending: the reader freed a useful amount and the window at least
    // doubles. While the reader keeps up, the acknowledgements of the data
    // carry the window anyway.
    const std::uint32_t advertised = rcv_.advertised();
    const std::uint32_t free = std::min(static_cast<std::uint32_t>(receive_buffer_.free()),
                                        offered_window_bound(advertised));
    const std::uint32_t useful =
        std::min(static_cast<std::uint32_t>(receive_buffer_.capacity() / 2), 2 * mss_);
    return free > advertised && free - advertised >= useful && advertised <= free / 2;
}

bool Connection::ack_due_after_read() const {
    // An acknowledgement waiting for a lone segment that ended a message
    // (short, or pushed) goes out as soon as the reader has caught up: the
    // sender may be waiting on it. A full segment in the middle of a stream
    // waits for the next one, or the timer.
    return acks_.segments_unacked > 0 && acks_.due_on_drain && receive_buffer_.size() == 0;
}

void Connection::take_held_readers(Effects& fx) {
    if (!acks_.readers_held) return;
    acks_.readers_held = false;
    collect_ready_handlers(fx);
}

void Connection::wake_held_readers(Batch& batch) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        take_held_readers(fx);
    }
    run(fx, batch);
}

void Connection::on_batch_end(Batch& batch) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        acks_.batch_end_listed = false;
        take_held_readers(fx);
    }
    // The readers take what the batch brought first (on this thread, or by
    // a hand-off), so the acknowledgement below carries the window they leave.
    run(fx, batch);

    std::lock_guard lock(mutex_);
    if (!acks_.held) return;
    acks_.held = false;
    if (state_ == State::closed) return;
    const InBatch in(*this, batch, host_->now(batch));
    // What the batch left: as many segments as would have been acknowledged
    // on their own get one acknowledgement now; a lone one waits as before.
    // The reader may have caught up, or freed room, while the batch ran.
    if (acks_.segments_unacked >= 2 || ack_due_after_read() || window_opened()) {
        send_ack();
    } else if (acks_.segments_unacked == 1) {
        schedule_ack();
    }
    reschedule();
}

void Connection::call_at_batch_end() {
    if (acks_.batch_end_listed) return;
    acks_.batch_end_listed = true;
    host_->call_at_batch_end(*call_.batch, shared_from_this());
}

bool Connection::batch_holds() const {
    return call_.batch != nullptr && host_->batch_holds(*call_.batch);
}

std::expected<std::size_t, Error> Connection::read_with(const TcpConnection::ReadSink& sink,
                                                        Batch& batch, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    const InBatch in(*this, batch, at);
    if (user_.error) return std::unexpected(Error{*user_.error});
    if (user_.closed) return std::unexpected(Error{Errc::closed});
    if (receive_buffer_.size() > 0) {
        const auto [first, second] = receive_buffer_.pieces(receive_buffer_.size());
        const std::size_t n = std::min(sink(first, second), first.size() + second.size());
        if (n == 0) return std::unexpected(Error{Errc::would_block});
        receive_buffer_.consume(n);
        const bool open = state_ == State::established || state_ == State::fin_wait_1 ||
                          state_ == State::fin_wait_2;
        if (open && !rcv_.fin_received) {
            // An acknowledgement held for the end of the batch being
            // processed will carry the window: nothing to send meanwhile,
            // unless the window has just opened, which is never held back.
            if (window_opened() || (!acks_.held && ack_due_after_read())) send_ack();
        }
        reschedule();
        return n;
    }
    if (rcv_.fin_received) return 0;
    if (state_ == State::closed) return std::unexpected(Error{Errc::not_connected});
    return std::unexpected(Error{Errc::would_block});
}

auto Connection::reserve_write(std::size_t limit) -> std::expected<WriteRoom, Error> {
    // The sink usually reads a socket: it fills the room without the
    // connection's lock, so segments and acknowledgements are processed
    // meanwhile. The room stays valid: it lies past the queued bytes, which
    // acknowledgements only take from the front, and writer_mutex_ (held by
    // the room) keeps the ring from being grown or released until the bytes
    // are queued.
    WriteRoom reserved{std::unique_lock(writer_mutex_), {}};
    std::lock_guard lock(mutex_);
    if (const auto refused = refuse_write()) return std::unexpected(*refused);
    if (limit == 0) return reserved;
    if (send_buffer_.free() < limit && send_buffer_.capacity() < kMaxSendBuffer &&
        std::min<std::size_t>(snd_.wnd, cc_->cwnd()) >= send_buffer_.capacity() / 2) {
        // Beyond the stack's budget the buffer stays as it is: the writer
        // waits for the peer to take bytes instead.
        const std::size_t grown = std::min(send_buffer_.capacity() * 2, kMaxSendBuffer);
        if (send_share_.grow(grown)) send_buffer_.grow(grown);
    }
    if (send_buffer_.free() == 0) return std::unexpected(Error{Errc::would_block});
    reserved.room = send_buffer_.room(limit);
    return reserved;
}

std::expected<std::size_t, Error> Connection::commit_write(WriteRoom reserved, std::size_t n,
                                                           Batch& batch, Clock::time_point at) {
    n = std::min(n, reserved.room[0].size() + reserved.room[1].size());
    if (n == 0) return 0;
    std::lock_guard lock(mutex_);
    const InBatch in(*this, batch, at);
    // A connection that failed while the sink ran takes nothing more.
    if (const auto refused = refuse_write()) return std::unexpected(*refused);
    send_buffer_.commit(n);
    snd_.end += static_cast<std::uint32_t>(n);
    output();
    reschedule();
    return n;
}

std::optional<Error> Connection::refuse_write() const {
    if (user_.error) return Error{*user_.error};
    if (user_.closed || snd_.fin_queued) return Error{Errc::closed};
    if (state_ != State::established && state_ != State::close_wait) {
        return Error{Errc::not_connected};
    }
    return std::nullopt;
}

void Connection::wait_readable(TcpConnection::ReadyHandler handler) {
    {
        std::lock_guard lock(mutex_);
        if (!readable_now()) {
            user_.read_waiters.push_back(std::move(handler));
            return;
        }
    }
    Batch batch;
    handler(batch);
}

void Connection::wait_writable(TcpConnection::ReadyHandler handler) {
    {
        std::lock_guard lock(mutex_);
        if (!writable_now()) {
            user_.write_waiters.push_back(std::move(handler));
            return;
        }
    }
    Batch batch;
    handler(batch);
}

std::expected<void, Error> Connection::shutdown_write(Batch& batch, Clock::time_point at) {
    Effects fx;
    std::expected<void, Error> result;
    {
        std::lock_guard writing(writer_mutex_);
        std::lock_guard lock(mutex_);
        const InBatch in(*this, batch, at);
        if (user_.error) {
            result = std::unexpected(Error{*user_.error});
        } else if (user_.closed) {
            result = std::unexpected(Error{Errc::closed});
        } else if (!snd_.fin_queued) {
            if (state_ == State::established || state_ == State::close_wait) {
                snd_.fin_queued = true;
                state_ = state_ == State::established ? State::fin_wait_1 : State::last_ack;
                output();
                collect_ready_handlers(fx);
                reschedule();
            } else {
                result = std::unexpected(Error{Errc::not_connected});
            }
        }
    }
    run(fx, batch);
    return result;
}

void Connection::close(Batch& batch, Clock::time_point at) {
    Effects fx;
    {
        std::lock_guard writing(writer_mutex_);
        std::lock_guard lock(mutex_);
        const InBatch in(*this, batch, at);
        if (user_.closed) return;
        user_.closed = true;
        switch (state_) {
            case State::closed:
                break;
            case State::syn_sent:
            case State::syn_received:
                finish_closed(fx);
                break;
            default:
                if (receive_buffer_.size() > 0) {
                    // Unread data: the peer must learn that it was not delivered.
                    send_reset();
                    finish_closed(fx);
                    break;
                }
                if (!snd_.fin_queued &&
                    (state_ == State::established || state_ == State::close_wait)) {
                    snd_.fin_queued = true;
                    state_ = state_ == State::established ? State::fin_wait_1 : State::last_ack;
                    output();
                }
                if (orphaned()) start_orphan_timer();
                break;
        }
        for (auto& h : user_.read_waiters) fx.handlers.push_back(std::move(h));
        for (auto& h : user_.write_waiters) fx.handlers.push_back(std::move(h));
        user_.read_waiters.clear();
        user_.write_waiters.clear();
        release_buffers_when_done();
        reschedule();
    }
    run(fx, batch);
}

void Connection::abandon() {
    Effects fx;
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::closed) return;
        fail(Errc::connection_aborted, fx);
        fx.remove = false;
    }
    run(fx, batch);
}

void Connection::fail(Errc code, Effects& fx) {
    if (!user_.error) user_.error = code;
    if (user_.dial) {
        fx.dial = std::move(user_.dial);
        user_.dial = nullptr;
        fx.dial_error = Error{code};
        fx.stop_callback = std::move(user_.stop_callback);
    }
    finish_closed(fx);
}

void Connection::finish_closed(Effects& fx) {
    state_ = State::closed;
    timers_.clear_all();
    fx.remove = true;
    if (user_.dial) {
        fx.dial = std::move(user_.dial);
        user_.dial = nullptr;
        fx.dial_error = Error{user_.error.value_or(Errc::connection_aborted)};
        fx.stop_callback = std::move(user_.stop_callback);
    }
    for (auto& h : user_.read_waiters) fx.handlers.push_back(std::move(h));
    for (auto& h : user_.write_waiters) fx.handlers.push_back(std::move(h));
    user_.read_waiters.clear();
    user_.write_waiters.clear();
    release_buffers_when_done();
}

void Connection::enter_time_wait() {
    state_ = State::time_wait;
    timers_.clear(Timer::rto);
    timers_.clear(Timer::persist);
    timers_.clear(Timer::delayed_ack);
    timers_.set(Timer::linger, now() + 2 * settings_.msl);
    release_buffers_when_done();
}

std::optional<TimeWaitRecord> Connection::time_wait_record() const {
    std::lock_guard lock(mutex_);
    if (state_ != State::time_wait || !user_.closed) return std::nullopt;
    return TimeWaitRecord{ts_.enabled, seq_max(snd_.max, snd_.nxt), ts_.offset};
}

void Connection::end_time_wait() {
    std::lock_guard lock(mutex_);
    if (state_ != State::time_wait) return;
    Effects fx;
    finish_closed(fx);
    // The user has let go and no dial waits: nothing in `fx` but the removal
    // from the table, which the caller does.
}

bool Connection::orphaned() const {
    if (!user_.closed) return false;
    switch (state_) {
        case State::fin_wait_1:
        case State::fin_wait_2:
        case State::closing:
        case State::last_ack:
            return true;
        default:
            return false;
    }
}

void Connection::start_orphan_timer() {
    timers_.set(Timer::linger, now() + settings_.orphan_timeout);
}

void Connection::release_buffers_when_done() {
    if (!user_.closed || (state_ != State::time_wait && state_ != State::closed)) return;
    if (send_buffer_.capacity() <= 1 && receive_buffer_.capacity() <= 1) return;
    send_buffer_ = ByteRing(1);
    send_share_.reset();
    receive_buffer_ = ByteRing(1);
    receive_share_.reset();
    out_of_order_.release();
}

bool Connection::readable_now() const {
    return receive_buffer_.size() > 0 || rcv_.fin_received || user_.error || user_.closed ||
           state_ == State::closed;
}

bool Connection::writable_now() const {
    // A waiting writer wakes once a third of the buffer is free rather than at
    // every acknowledgement that frees a few segments: a bulk writer then
    // wakes once per third of a buffer and hands over large writes, while two
    // thirds still queued keep the connection sending meanwhile.
    const std::size_t room = std::max<std::size_t>(1, send_buffer_.capacity() / 3);
    return send_buffer_.free() >= room || user_.error || snd_.fin_queued || user_.closed ||
           state_ == State::closed;
}

void Connection::collect_ready_handlers(Effects& fx) {
    if (!user_.read_waiters.empty() && readable_now()) {
        // Plain data in the middle of an inbound batch: the readers wait for
        // the batch's end (an end of stream or a failure wakes them at once).
        if (batch_holds() && !rcv_.fin_received && !user_.error && !user_.closed &&
            state_ != State::closed) {
            acks_.readers_held = true;
            call_at_batch_end();
        } else {
            for (auto& h : user_.read_waiters) fx.handlers.push_back(std::move(h));
            user_.read_waiters.clear();
        }
    }
    if (!user_.write_waiters.empty() && writable_now()) {
        for (auto& h : user_.write_waiters) fx.handlers.push_back(std::move(h));
        user_.write_waiters.clear();
    }
}

void Connection::reschedule() {
    if (state_ == State::closed) return;
    if (const auto next = timers_.to_schedule()) host_->schedule(weak_from_this(), *next);
}

void Connection::run(Effects& fx, Batch& batch) {
    fx.stop_callback.reset();
    if (fx.remove) host_->remove(key_, this);
    if (fx.dial) {
        if (fx.dial_error) {
            fx.dial(std::unexpected(*fx.dial_error));
        } else {
            fx.dial(std::make_shared<ConnectionHandle>(shared_from_this(), host_));
        }
    }
    if (fx.accepted_by)
        fx.accepted_by->push(std::make_shared<ConnectionHandle>(shared_from_this(), host_));
    for (auto& h : fx.handlers) h(batch);
}

}  // namespace tcpip::tcp
