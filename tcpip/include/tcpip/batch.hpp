#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tcpip {

class Batch;
class LinkQueue;
class LinkQueueImpl;
class StackCore;

/// Something the stack has called at the end of a batch it took part in.
class BatchEndListener {
  public:
    /// The batch's run (or flush) is over: whatever waited for it goes now.
    virtual void on_batch_end(Batch& batch) = 0;
    /// The run is over but acknowledgements wait for the flush: only the
    /// readers held for it are woken.
    virtual void wake_held_readers(Batch& batch) = 0;

  protected:
    ~BatchEndListener() = default;
};

/// One caller's turn with the stack, handed down every call the caller makes
/// in it: a run of inbound packets, or a read, write or dial. It says who takes
/// the packets the stack queues meanwhile and how long acknowledgements may
/// wait, and it holds what waits for its end. One thread uses a batch at a
/// time.
///
/// - Replies: with `takes_from`, the packets queued for that link wake none of
///   its readers; take_queued() tells the caller it has something to lend.
///   Without, a sleeping reader is woken as usual.
/// - Time: the stack reads the clock once per run. A run's packets arrived
///   together and are processed in far less than a millisecond, so every
///   segment in it, and every one sent in reply, takes the same time.
/// - Acknowledgements: with Acks::to_run_end or Acks::to_flush, the
///   acknowledgement of a connection's in-order data waits for end_run() or
///   flush(), which send one per connection; the readers waiting for that
///   data are woken at end_run().
class Batch {
  public:
    enum class Acks {
        at_once,     ///< nothing is held
        to_run_end,  ///< held until end_run
        to_flush,    ///< held until flush; end_run wakes the readers only
    };

    explicit Batch(const LinkQueue* takes_from = nullptr, Acks acks = Acks::at_once) noexcept
        : takes_from_(takes_from), acks_(acks) {}
    /// Sends what is still held, waking the link's reader for it.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    Acks acks() const noexcept { return acks_; }

    /// Whether the stack queued a packet for the caller to lend since the
    /// batch began or this was last called.
    bool take_queued() noexcept {
        const bool queued = queued_;
        queued_ = false;
        return queued;
    }

    /// The run of packets handed over since the last end_run is processed:
    /// the readers held for it are woken (and, with Acks::to_run_end, the
    /// held acknowledgements sent); the next run reads the clock afresh.
    void end_run();
    /// Sends the acknowledgements held over the runs since the last flush.
    void flush();

  private:
    friend class LinkQueueImpl;
    friend class StackCore;
    using TimePoint = std::chrono::steady_clock::time_point;

    /// Whether acknowledgements and readers may wait for the batch now (not
    /// while it sends or wakes what waited).
    bool holds_acks() const { return acks_ != Acks::at_once && !ending_; }
    /// Sends the held acknowledgements, emptying the list.
    void send_held();

    const LinkQueue* takes_from_;
    Acks acks_;
    bool queued_ = false;
    bool ending_ = false;
    std::optional<TimePoint> time_;
    /// What waits for this batch's end (connections whose acknowledgement
    /// or readers are held).
    std::vector<std::shared_ptr<BatchEndListener>> held_;
    /// The list being walked at a run's end or a flush.
    std::vector<std::shared_ptr<BatchEndListener>> walking_;
};

}  // namespace tcpip
