#pragma once

// Packetization-layer path MTU discovery (RFC 4821, with RFC 8899's search):
// the largest packet a connection sends is found from what its segments' fate
// tells, not from ICMP reports, which firewalls often drop. The connection
// acts on the answers: it sets its segment size, sends the probes asked for,
// and keeps what was found for the destination's next connection. All sizes
// are whole IPv4 packets.
//
//   black hole    a segment larger than the base size timed out again after
//                 its retransmission (kBlackHoleTimeouts in a row, nothing
//                 acknowledged in between; kConfirmedBlackHoleTimeouts once a
//                 segment of the size in use was acknowledged, since random
//                 loss times a segment out twice now and then, and a path
//                 that carried the size seldom stops): the path may no
//                 longer carry it.
//                 The size drops to the base at once, so that the next
//                 retransmission, cut at the new size, gets through; the
//                 size that timed out is the search's ceiling, but only a
//                 suspected one, since heavy loss or an outage times a
//                 segment out twice just as well: the first probe is of that
//                 size, and where it passes the connection is back at once;
//   search        between the largest size known to pass and the smallest
//                 known to fail, a probe of the size halfway goes with new
//                 data, one at a time. Acknowledged before any of it was sent
//                 again, it raises the size; sent again first (a
//                 retransmission, fast or on timeout, of any of its bytes),
//                 it failed. kMaxProbes failures at one size make it the
//                 ceiling; a lost probe waits kProbeRetry for the next.
//                 Where no size is known to fail, the first probe is of the
//                 largest size the handshake allows. Once kSearchGranularity
//                 bytes or fewer lie between the two, the search is complete;
//   raise         a search that completed below the largest size the
//                 handshake allows searches again after kRaiseInterval
//                 (RFC 8899's PMTU_RAISE_TIMER), in case the path changed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tcpip::tcp {

class PathMtuSearch {
  public:
    using Clock = std::chrono::steady_clock;

    /// What a connection learnt of its destination's path, kept for the next
    /// connection to it.
    struct Learnt {
        /// The largest size known to pass.
        std::uint32_t size = 0;
        /// The smallest size known to fail, and whether probes showed it
        /// (rather than timeouts alone).
        std::uint32_t ceiling = 0;
        bool ceiling_probed = true;
        /// The search had completed (else the next connection goes on with it).
        bool complete = false;
        Clock::time_point at{};
        friend bool operator==(const Learnt&, const Learnt&) = default;
    };

    /// Packets every IPv4 path is taken to carry (RFC 8899's BASE_PLPMTU).
    static constexpr std::uint32_t kBaseSize = 1200;
    static constexpr int kBlackHoleTimeouts = 2;
    static constexpr int kConfirmedBlackHoleTimeouts = 4;
    static constexpr int kMaxProbes = 3;
    static constexpr std::uint32_t kSearchGranularity = 16;
    static constexpr Clock::duration kProbeRetry = std::chrono::seconds(1);
    static constexpr Clock::duration kRaiseInterval = std::chrono::minutes(10);

    /// No search: packets of kBaseSize, nothing learnt.
    PathMtuSearch() = default;
    /// A connection whose handshake allows packets of `largest` bytes at most,
    /// starting at `now` from what an earlier connection `learnt`, if any.
    PathMtuSearch(std::uint32_t largest, const std::optional<Learnt>& learnt,
                  Clock::time_point now);

    /// The largest packet to send now.
    std::uint32_t size() const { return size_; }
    bool searching() const { return searching_; }
    /// What to keep for the destination; none when there is nothing to keep
    /// (the largest size passes).
    std::optional<Learnt> learnt() const;

    /// The size of the probe to send with new data at `now`, if one is due.
    std::optional<std::uint32_t> probe_due(Clock::time_point now);
    /// A probe of `size` bytes carrying sequence numbers [begin, end) went.
    void probe_sent(std::uint32_t begin, std::uint32_t end, std::uint32_t size);

    /// Whether a segment of the size in use was acknowledged.
    bool size_confirmed() const { return size_confirmed_; }
    /// A segment of the size in use, [begin, end), went as new data: its
    /// acknowledgement confirms the size.
    void full_segment_sent(std::uint32_t begin, std::uint32_t end);

    /// Whether the probe in flight carries sequence number `seq`.
    bool probe_covers(std::uint32_t seq) const;

    enum class Verdict {
        none,     ///< the size stays
        raised,   ///< a probe passed: the size grew
        lowered,  ///< a black hole: the size fell
    };

    /// Everything before `ack` was acknowledged at `now`.
    Verdict on_ack(std::uint32_t ack, Clock::time_point now);
    /// Sequence numbers [begin, end) were sent again at `now`; true when that
    /// was a probe's data, now taken for lost.
    bool on_retransmitted(std::uint32_t begin, std::uint32_t end, Clock::time_point now);
    /// The retransmission timer fired for the `timeouts`-th time in a row, the
    /// segment it timed being a packet of `packet` bytes.
    Verdict on_timeout(int timeouts, std::uint32_t packet, Clock::time_point now);

  private:
    struct Probe {
        std::uint32_t begin;
        std::uint32_t end;
        std::uint32_t size;
    };

    /// Nothing worth a probe lies between the size and the ceiling.
    bool narrow() const;
    void complete_if_narrow(Clock::time_point now);

    std::uint32_t largest_ = kBaseSize;
    std::uint32_t size_ = kBaseSize;
    std::uint32_t ceiling_ = kBaseSize + 1;
    /// Probes of the ceiling's size were lost (not only timeouts).
    bool ceiling_probed_ = true;
    bool searching_ = false;
    /// When the search completed, or last found a black hole.
    Clock::time_point settled_at_{};
    std::optional<Probe> probe_;
    bool size_confirmed_ = false;
    /// The segment of the size in use whose acknowledgement would confirm it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> confirming_;
    int failures_ = 0;
    std::optional<Clock::time_point> next_probe_at_;
};

}  // namespace tcpip::tcp
