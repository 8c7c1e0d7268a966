#pragma once

// What a connection needs from the stack that holds it, and the settings it
// is made with. The connection is given the time with every call and says
// what to send; the host puts the segments on the link, keeps the timers'
// heap, the buffer budget and the path MTUs learnt, and the table the
// connection leaves when it ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tcp/buffer_budget.hpp"
#include "tcp/path_mtu_search.hpp"
#include "tcp/segment_out.hpp"
#include "tcpip/address.hpp"
#include "tcpip/batch.hpp"
#include "timer_worker.hpp"

namespace tcpip {
struct FlowKey;
}

namespace tcpip::tcp {

class Connection;

/// The stack's settings a connection runs with.
struct ConnectionSettings {
    std::chrono::milliseconds initial_rto{1000};
    std::chrono::milliseconds min_rto{200};
    std::chrono::milliseconds max_rto{120'000};
    std::chrono::milliseconds msl{30'000};
    std::chrono::milliseconds orphan_timeout{60'000};
    std::chrono::milliseconds delayed_ack{40};
    /// Where the millisecond clock of the timestamps starts.
    std::chrono::steady_clock::time_point epoch{};
};

class ConnectionHost {
  public:
    using Clock = std::chrono::steady_clock;

    /// Builds and sends `segment`, as `batch` (if any) routes it. Returns
    /// the payload bytes it carried, or none when there was no buffer to
    /// send it in.
    virtual std::optional<std::size_t> send(const SegmentOut& segment, Batch* batch) = 0;
    /// Wakes `target` at `when` or later.
    virtual void schedule(std::weak_ptr<TimerTarget> target, Clock::time_point when) = 0;
    /// The batch's time: for calls that come with a batch and no time.
    virtual Clock::time_point now(Batch& batch) const = 0;
    /// Whether acknowledgements and readers may wait for the end of `batch`.
    virtual bool batch_holds(const Batch& batch) const = 0;
    /// Has `listener` called at the end of `batch`.
    virtual void call_at_batch_end(Batch& batch, std::shared_ptr<BatchEndListener> listener) = 0;
    /// MSS to announce.
    virtual std::uint16_t advertised_mss() const = 0;
    virtual BufferBudget& buffer_budget() = 0;
    /// What was learnt of the path MTU to `destination`.
    virtual std::optional<PathMtuSearch::Learnt> path_mtu(const Ipv4Address& destination) const = 0;
    virtual void remember_path_mtu(const Ipv4Address& destination,
                                   const std::optional<PathMtuSearch::Learnt>& learnt) = 0;
    /// The connection under `key` has ended; `connection` says which.
    virtual void remove(const FlowKey& key, const Connection* connection) = 0;

  protected:
    ~ConnectionHost() = default;
};

}  // namespace tcpip::tcp
