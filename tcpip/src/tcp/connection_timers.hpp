#pragma once

// A connection's deadlines, one per timer, and what the stack's timer worker
// has been asked to wake it for. The connection decides what each deadline
// means; this says which are set, which is next and which are due.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace tcpip::tcp {

class ConnectionTimers {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Timer : std::size_t {
        rto,          ///< retransmission timeout
        delayed_ack,  ///< an acknowledgement held back
        persist,      ///< a probe of a closed window
        linger,       ///< TIME-WAIT's end, or an orphan's time limit
        probe,        ///< tail-loss probe; in recovery, the repair again
        pace,         ///< pacing lets the next new data go
        dial,         ///< an active open gives up
    };
    static constexpr std::size_t kCount = 7;

    std::optional<Clock::time_point> at(Timer t) const { return deadlines_[index(t)]; }
    bool armed(Timer t) const { return deadlines_[index(t)].has_value(); }
    void set(Timer t, Clock::time_point when) { deadlines_[index(t)] = when; }
    /// Sets `t` unless it is set already.
    void set_if_unset(Timer t, Clock::time_point when) {
        if (!armed(t)) set(t, when);
    }
    void clear(Timer t) { deadlines_[index(t)].reset(); }
    void clear_all() { deadlines_ = {}; }

    /// How long the persist timer waits (backed off per probe); zero until
    /// the first probe of a closed window is timed.
    Clock::duration persist_interval{};
    /// Whether `t` is set and its deadline has come at `now`.
    bool fired(Timer t, Clock::time_point now) const {
        const auto& d = deadlines_[index(t)];
        return d && *d <= now;
    }
    /// The earliest deadline set, if any.
    std::optional<Clock::time_point> next_due() const {
        std::optional<Clock::time_point> next;
        for (const auto& d : deadlines_) {
            if (d && (!next || *d < *next)) next = *d;
        }
        return next;
    }

    /// The worker woke the connection: nothing is asked of it any more.
    void woken() { scheduled_ = Clock::time_point::max(); }
    /// The time the worker must now be asked to wake the connection at: the
    /// next deadline, where it comes before what was asked already.
    std::optional<Clock::time_point> to_schedule() {
        const auto next = next_due();
        if (!next || *next >= scheduled_) return std::nullopt;
        scheduled_ = *next;
        return next;
    }

  private:
    static constexpr std::size_t index(Timer t) { return static_cast<std::size_t>(t); }

    std::array<std::optional<Clock::time_point>, kCount> deadlines_{};
    Clock::time_point scheduled_ = Clock::time_point::max();
};

}  // namespace tcpip::tcp
