#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "byte_ring.hpp"
#include "flow_key.hpp"
#include "tcp/ack_state.hpp"
#include "tcp/buffer_budget.hpp"
#include "tcp/challenge_ack_limiter.hpp"
#include "tcp/congestion_choice.hpp"
#include "tcp/congestion_control.hpp"
#include "tcp/connection_host.hpp"
#include "tcp/connection_timers.hpp"
#include "tcp/delivery_rate.hpp"
#include "tcp/loss_recovery.hpp"
#include "tcp/out_of_order_ranges.hpp"
#include "tcp/pacer.hpp"
#include "tcp/path_mtu_search.hpp"
#include "tcp/receive_window.hpp"
#include "tcp/round_trip_timing.hpp"
#include "tcp/rtt_estimator.hpp"
#include "tcp/segment_acceptance.hpp"
#include "tcp/segment_out.hpp"
#include "tcp/sequence_variables.hpp"
#include "tcp/spurious_check.hpp"
#include "tcp/tail_loss_probe.hpp"
#include "tcp/tcp_constants.hpp"
#include "tcp/time_wait_reuse.hpp"
#include "tcp/timestamps.hpp"
#include "tcpip/stack.hpp"
#include "timer_worker.hpp"
#include "wire/tcp_header.hpp"

namespace tcpip {
class ListenerState;
}  // namespace tcpip

namespace tcpip::tcp {

enum class State {
    syn_sent,
    syn_received,
    established,
    fin_wait_1,
    fin_wait_2,
    closing,
    time_wait,
    close_wait,
    last_ack,
    closed,
};

/// One TCP connection: a state machine fed by segments (inbound thread), time
/// (the stack's worker) and the user's calls (any thread), under one mutex
/// (a writer's bytes are filled in outside it: see reserve_write). Every call
/// comes with the time; what to send goes to the host as segment
/// descriptions. Handlers and completions are collected while locked and run
/// after unlocking.
///
/// Where things are:
///   connection.cpp         lifecycle, the user's calls, timers, the batch's end
///   connection_input.cpp   segment arrival: acceptance, acknowledgements,
///                          data, round-trip samples, the congestion signals
///   connection_output.cpp  segments out: windows, pacing, retransmission,
///                          persist and tail-loss probes
/// and the parts it is made of, each in its own header:
///   sequence_variables     SendSequence, ReceiveSequence
///   segment_acceptance     the verdict on an inbound segment
///   out_of_order_ranges    data held past a hole
///   receive_window         buffer growth, the delivery bound, the window offered
///   connection_timers      the seven deadlines and what the worker was asked
///   pacer                  the pacing credit
///   tail_loss_probe        the probe's deadline and its episode's verdict
///   spurious_check         the undo of a spurious retransmission
///   challenge_ack_limiter  RFC 5961's rate limit
///   congestion_choice      the controller and the switch between them
///   timestamps, ack_state, round_trip_timing: plain state
class Connection final : public TimerTarget,
                         public BatchEndListener,
                         public std::enable_shared_from_this<Connection> {
  public:
    using Clock = std::chrono::steady_clock;
    using Timer = ConnectionTimers::Timer;

    Connection(std::shared_ptr<ConnectionHost> host, const ConnectionSettings& settings,
               FlowKey key, FullAddress local, FullAddress remote, std::uint32_t iss,
               std::uint32_t ts_offset);
    ~Connection();

    const FlowKey& key() const { return key_; }
    FullAddress local_address() const { return local_; }
    FullAddress remote_address() const { return remote_; }

    /// Active open: sends the SYN; `handler` runs once with the outcome.
    void start_dial(Clock::time_point deadline, std::stop_token stop, Stack::DialHandler handler,
                    Batch& batch, Clock::time_point now);
    /// Passive open for tests: answers `syn`; the connection is handed to
    /// `listener` once established.
    void start_passive(const wire::TcpSegment& syn, std::shared_ptr<ListenerState> listener,
                       Batch& batch, Clock::time_point now);

    void on_segment(const wire::TcpSegment& seg, Batch& batch, Clock::time_point now);
    void on_timer(Clock::time_point now) override;
    /// The path works again: resend what waits for an acknowledgement now.
    void on_path_restored(Clock::time_point now);
    /// The batch of inbound packets this connection's segments came in has
    /// been processed: the readers held for it are woken, then the
    /// acknowledgement held for it goes out, carrying the window they left.
    void on_batch_end(Batch& batch) override;
    /// The batch has been processed but the acknowledgement waits for the
    /// flush that ends a run of batches: only the readers are woken.
    void wake_held_readers(Batch& batch) override;

    std::expected<std::size_t, Error> read_with(const TcpConnection::ReadSink& sink, Batch& batch,
                                                Clock::time_point now);
    /// Room in the send buffer a writer fills without the connection's lock
    /// (empty for a limit of 0); while it is held no other writer, grow,
    /// release or FIN comes between.
    struct WriteRoom {
        std::unique_lock<std::mutex> writing;
        std::array<std::span<std::byte>, 2> room;
    };
    std::expected<WriteRoom, Error> reserve_write(std::size_t limit);
    /// Queues the first `n` bytes the writer put in `reserved`, at `now`:
    /// the time once the bytes are there.
    std::expected<std::size_t, Error> commit_write(WriteRoom reserved, std::size_t n, Batch& batch,
                                                   Clock::time_point now);
    void wait_readable(TcpConnection::ReadyHandler handler);
    void wait_writable(TcpConnection::ReadyHandler handler);
    std::expected<void, Error> shutdown_write(Batch& batch, Clock::time_point now);
    void close(Batch& batch, Clock::time_point now);

    /// Drops the connection without sending anything (stack shutting down).
    void abandon();

    /// What a new connection on this four-tuple must number above, while this
    /// one is a TIME-WAIT record the user has let go of.
    std::optional<TimeWaitRecord> time_wait_record() const;
    /// Ends TIME-WAIT at once and quietly (nothing is sent, no handler runs):
    /// a new connection takes the four-tuple. The stack, which holds its
    /// table's lock meanwhile, replaces this one's entry itself.
    void end_time_wait();

  private:
    struct DialCanceller {
        std::weak_ptr<Connection> connection;
        void operator()() const;
    };
    using StopCallback = std::stop_callback<DialCanceller>;

    /// The batch and the time of the call being handled while the lock is
    /// held (what is sent goes as the batch says).
    struct Call {
        Batch* batch = nullptr;
        Clock::time_point now{};
    };
    class InBatch {
      public:
        InBatch(Connection& connection, Batch& batch, Clock::time_point now)
            : connection_(connection), before_(std::exchange(connection.call_, {&batch, now})) {}
        ~InBatch() { connection_.call_ = before_; }
        InBatch(const InBatch&) = delete;
        InBatch& operator=(const InBatch&) = delete;

      private:
        Connection& connection_;
        Call before_;
    };

    /// Work to do once the mutex is released.
    struct Effects {
        std::vector<TcpConnection::ReadyHandler> handlers;
        Stack::DialHandler dial;
        std::optional<Error> dial_error;
        std::unique_ptr<StopCallback> stop_callback;
        std::shared_ptr<ListenerState> accepted_by;
        bool remove = false;
    };

    // Inbound processing (connection_input.cpp).
    void on_segment_syn_sent(const wire::TcpSegment& seg, Effects& fx);
    void on_segment_synchronized(const wire::TcpSegment& seg, Effects& fx);
    /// What the checks of an inbound segment compare against.
    AcceptanceState acceptance_state() const;
    /// RFC 7323 R3, for a segment that passed every check.
    void update_ts_recent(const wire::TcpSegment& seg);
    void on_reset(Effects& fx);
    bool process_ack(const wire::TcpSegment& seg, Effects& fx);
    /// An acknowledgement that moves nothing: a window update, or a
    /// duplicate that may start or drive fast recovery.
    void on_ack_of_nothing_new(const wire::TcpSegment& seg, std::uint32_t old_window);
    void on_ack_of_new_data(const wire::TcpSegment& seg);
    /// The first acknowledgement of new data after a timeout or a fast
    /// retransmission: if it echoes a timestamp older than the
    /// retransmission, the retransmission was spurious and is undone.
    void judge_retransmission(const wire::TcpSegment& seg);
    void update_congestion_state(std::uint32_t ack_no, std::uint32_t acked,
                                 const RateSample& delivered);
    /// A full acknowledgement stopped at a segment lost too: recovery
    /// begins again at once, for it.
    void recover_hole_at_una();
    /// Moves the closing states on once the FIN is acknowledged; false when
    /// the connection is closed by it.
    bool fin_acknowledged(Effects& fx);
    /// The part of a segment's data (and FIN) the connection takes.
    struct Arrival {
        std::span<const std::byte> payload;
        std::uint32_t seq;
        /// Where the segment's FIN is numbered, if it carries one.
        std::uint32_t fin_seq;
        bool fin;
        /// Data not taken before (before the window's cut).
        bool new_data;
        /// The peer must hear of this segment at once.
        bool ack_now;
    };
    /// Cuts what was taken before and what the window has no room for.
    Arrival trim_to_window(const wire::TcpSegment& seg) const;
    /// Stores the data in the receive buffer, in order or past a hole;
    /// true when the peer must hear of it at once (a hole opened or filled).
    bool store(const wire::TcpSegment& seg, const Arrival& arrival);
    /// Trims to the window, stores, and acknowledges.
    void process_data(const wire::TcpSegment& seg, Effects& fx);
    void process_fin(Effects& fx);
    void take_peer_syn_options(const wire::TcpSegment& seg);
    void become_established(Effects& fx);
    /// A round-trip sample, for the estimator and the controller; a path it
    /// shows local leaves the model for CUBIC.
    void record_rtt_sample(Clock::duration rtt);
    void update_send_window(const wire::TcpSegment& seg);
    void take_rtt_sample(const wire::TcpSegment& seg, std::uint32_t ack);
    /// How long ago (ms) we sent the timestamp `seg` echoes, if it echoes
    /// one we may have sent: not 0, not ahead of our clock, not older than
    /// the connection. Middleboxes that rewrite timestamps leave echoes
    /// that are none of ours.
    std::optional<std::uint32_t> echo_age(const wire::TcpSegment& seg) const;
    /// The echo of a timestamp of ours `seg` carries, where echo_age
    /// takes it for one.
    std::optional<std::uint32_t> our_echo(const wire::TcpSegment& seg) const;
    /// Takes the ranges held out of order that rcv.nxt has reached.
    void merge_out_of_order();
    /// At the end of a period of the peer's rate: grows the buffer, and
    /// moves the window offered from a hole held through it.
    void measure_receive_rate(Clock::time_point now);
    /// The most the window may offer, never short of what `advertised`
    /// already gave.
    std::uint32_t offered_window_bound(std::uint32_t advertised) const;
    void acknowledge_in_order_data();
    bool ack_bound_reached() const;
    /// After the reader took data: the peer should hear of it now.
    bool window_opened() const;
    bool ack_due_after_read() const;

    // Output (connection_output.cpp).
    void send_syn(bool with_ack);
    /// Where a segment without data is numbered: where the peer takes it.
    std::uint32_t bare_segment_seq() const;
    void send_ack();
    void send_reset();
    /// An acknowledgement answering a segment that may be forged (RFC 5961),
    /// at most kMaxChallengeAcksPerSecond a second.
    void send_challenge_ack();
    void send_segment(std::uint8_t flags, std::uint32_t seq, std::size_t data_offset,
                      std::size_t length, bool syn_options);
    void output();
    /// The size of the probe of the path MTU that may go now as the next new
    /// segment, if one is due and `unsent` and `usable` bytes let it.
    std::optional<std::uint32_t> path_mtu_probe(std::uint32_t unsent, std::uint32_t usable);
    /// The IPv4 and TCP headers of a data segment (bytes).
    std::uint32_t segment_overhead() const;
    /// The path MTU search changed its mind: the segment size follows it, and
    /// the stack keeps what it learnt for the destination.
    void on_path_mtu_changed();
    std::uint32_t retransmit_first();
    /// Fast recovery's retransmission of the first unacknowledged segment.
    void repair();
    /// The last repair, unanswered on its timer, goes again.
    void repair_again();
    void on_retransmit_timeout(Effects& fx);
    void on_persist_timeout();
    /// Sets the probe timer after new data was sent or acknowledged, or
    /// clears it where nothing is due: outside recovery the tail-loss probe
    /// (RFC 8985 7.2), within it the last repair going again.
    void arm_probe();
    void on_probe_timeout();
    /// An acknowledgement of new data ends a probe's episode; if it was the
    /// probe's retransmission that arrived, a loss was repaired and the
    /// window pays for it (RFC 8985 7.4).
    void end_probe_episode(const wire::TcpSegment& seg, std::uint32_t flight_before);
    std::uint16_t window_field(bool syn) const;
    std::uint32_t ts_now() const;
    /// The time of the call being handled.
    Clock::time_point now() const { return call_.now; }
    std::uint32_t flight() const { return snd_.flight(); }
    /// Both sides scale their windows (agreed in the handshake).
    bool window_scaling() const { return rcv_.wscale != 0; }
    /// The check for a fast retransmission about to go, taken before the
    /// controller hears of the loss; none without timestamps.
    std::optional<SpuriousCheck> fast_retransmit_check() const;
    /// Recovery is about to begin for the segment at snd.una: if that is a
    /// probe of the path MTU, the window it had is kept to go back to.
    void note_probe_loss();
    /// Recovery has just begun: the segment at snd.una goes again, and
    /// `check` is kept for the first acknowledgement of new data.
    void fast_retransmit(std::optional<SpuriousCheck> check);
    void arm_rto();
    void schedule_ack();
    /// A path whose own delay is a millisecond or more: paced, and probed
    /// for a lost tail.
    bool long_path() const;
    /// Bytes per second new data may leave at; 0 when not paced.
    double pacing_rate() const;
    /// Whether `length` bytes of new data may leave now; if not, the pacing
    /// timer is set for when they may.
    bool pace(std::uint32_t length);

    // Lifecycle (connection.cpp).
    void fail(Errc code, Effects& fx);
    void finish_closed(Effects& fx);
    void enter_time_wait();
    /// Closed by the user and still waiting on the peer: FIN-WAIT-1 or -2,
    /// CLOSING or LAST-ACK.
    bool orphaned() const;
    /// Gives an orphaned connection the time limit from now.
    void start_orphan_timer();
    /// Once the user has closed and the connection is in TIME-WAIT or closed,
    /// its buffers go: TIME-WAIT lasts minutes and needs only the numbers.
    void release_buffers_when_done();
    void collect_ready_handlers(Effects& fx);
    /// Moves the readers held for the batch's end into `fx`.
    void take_held_readers(Effects& fx);
    /// Puts this connection on the open batch's list for on_batch_end, once.
    void call_at_batch_end();
    /// Whether the call's batch lets acknowledgements and readers wait.
    bool batch_holds() const;
    bool readable_now() const;
    bool writable_now() const;
    /// Why a writer gets no room now, if it does not (under mutex_).
    std::optional<Error> refuse_write() const;
    void reschedule();
    /// Runs the effects, the handlers with `batch`.
    void run(Effects& fx, Batch& batch);
    void cancel_dial();

    const std::shared_ptr<ConnectionHost> host_;
    const ConnectionSettings settings_;
    const FlowKey key_;
    const FullAddress local_;
    const FullAddress remote_;

    mutable std::mutex mutex_;
    /// Held by a writer's room from before mutex_ until its bytes are queued, and by the calls
    /// that end writing (shutdown_write, close): while a writer fills the send
    /// buffer's room without mutex_, the ring is neither grown nor released
    /// and no FIN is queued ahead of its bytes.
    std::mutex writer_mutex_;
    State state_ = State::closed;
    bool active_open_ = true;
    /// The call holding the lock (see InBatch); none in between.
    Call call_;

    // Send side. The send buffer holds the bytes from snd.una (after the SYN)
    // to snd.end.
    SendSequence snd_;
    /// The largest segment sent now: the handshake's, or less where the path
    /// carries less.
    std::uint32_t mss_ = 536;
    PathMtuSearch path_mtu_;
    /// What send_buffer_ holds charged to the stack's budget (its capacity).
    BufferBudget::Share send_share_;
    ByteRing send_buffer_;
    /// The controller, and the choice of it for the path.
    CongestionChoice cc_{kDefaultMss};
    DeliveryRate delivery_;
    RttEstimator rtt_;
    RoundTripTiming timing_;
    int retransmissions_ = 0;
    /// Duplicate acknowledgements, fast retransmit and fast recovery.
    LossRecovery recovery_;
    /// What had been sent when the current round began: an acknowledgement
    /// reaching it begins the next round.
    std::uint32_t round_end_ = 0;
    SpuriousRetransmissionCheck spurious_;
    /// The controller before a recovery that began at a lost probe of the
    /// path MTU: a probe too large for the path says nothing of congestion
    /// (RFC 4821 7.6.2), so it comes back when the recovery ends without
    /// another hole.
    std::optional<CongestionControl::Saved> window_before_probe_loss_;
    /// The peer answered a retransmission by acknowledging snd.una with a
    /// window too small to take it: its buffer filled and it dropped what
    /// came after, so it holds nothing past snd.una. Until snd.una moves,
    /// bare acknowledgements are numbered there, inside its window.
    bool peer_stopped_at_una_ = false;
    TailLossProbe probe_;
    Pacer pacer_;

    // Receive side. The receive buffer holds unread in-order bytes, then
    // out-of-order bytes at their offsets past rcv.nxt.
    ReceiveSequence rcv_;
    BufferBudget::Share receive_share_;
    ByteRing receive_buffer_;
    OutOfOrderRanges out_of_order_;
    ReceiveWindow receive_window_;
    AckState acks_;
    ChallengeAckLimiter challenge_acks_{kMaxChallengeAcksPerSecond};

    Timestamps ts_;
    ConnectionTimers timers_;

    /// The user's side.
    struct UserSide {
        bool closed = false;
        std::optional<Errc> error;
        std::vector<TcpConnection::ReadyHandler> read_waiters;
        std::vector<TcpConnection::ReadyHandler> write_waiters;
        Stack::DialHandler dial;
        std::unique_ptr<StopCallback> stop_callback;
        /// The test listener a passive open is handed to once established.
        std::shared_ptr<ListenerState> listener;
    };
    UserSide user_;
};

}  // namespace tcpip::tcp
