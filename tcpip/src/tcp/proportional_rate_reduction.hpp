#pragma once

// Proportional Rate Reduction (RFC 6937): how much may be sent on each
// acknowledgement during fast recovery. Sending keeps pace with what the
// acknowledgements report delivered, scaled by ssthresh over the flight at
// the start, so the window comes down to ssthresh evenly across the round
// trip instead of the classic silence for half a window and then a burst;
// when losses have already taken the flight below ssthresh, slow start
// (bounded by what was delivered) brings it back up to it, not past it.
//
// Without selective acknowledgements a duplicate acknowledgement counts as
// one segment delivered; the acknowledgement that then moves snd.una counts
// what it covers less what its duplicates already counted.
#include <algorithm>
#include <cstdint>

namespace tcpip::tcp {

class ProportionalRateReduction {
  public:
    /// Recovery begins with `flight` bytes outstanding, after `duplicates`
    /// duplicate acknowledgements; the congestion controller's new ssthresh
    /// is where it should end.
    void start(std::uint32_t ssthresh, std::uint32_t flight, std::uint32_t duplicates) {
        ssthresh_ = ssthresh;
        recover_fs_ = std::max<std::uint32_t>(flight, 1);
        delivered_ = 0;
        out_ = 0;
        duplicates_ = duplicates;
        quota_ = 0;
    }

    /// A duplicate acknowledgement; `flight` is snd.nxt - snd.una.
    void on_duplicate(std::uint32_t flight, std::uint32_t mss) {
        ++duplicates_;
        on_delivered(mss, flight, mss);
    }

    /// An acknowledgement moving snd.una by `acked` bytes that ends no
    /// recovery; `flight` is what is outstanding after it. The segments the
    /// duplicates since snd.una last moved reported are among what it covers.
    void on_partial(std::uint32_t acked, std::uint32_t flight, std::uint32_t mss) {
        const std::uint64_t reported = std::uint64_t{duplicates_} * mss;
        duplicates_ = 0;
        on_delivered(acked > reported ? static_cast<std::uint32_t>(acked - reported) : 0, flight,
                     mss);
    }

    /// A segment of `bytes` sent during recovery, a retransmission included.
    void on_sent(std::uint32_t bytes) {
        out_ += bytes;
        quota_ = quota_ > bytes ? quota_ - bytes : 0;
    }

    /// Bytes that may still be sent before the next acknowledgement.
    std::uint32_t quota() const { return quota_; }

  private:
    void on_delivered(std::uint32_t delivered, std::uint32_t flight, std::uint32_t mss) {
        delivered_ += delivered;
        // What is still in the network: the outstanding bytes less those the
        // duplicates since snd.una last moved reported delivered.
        const std::uint64_t left = std::uint64_t{duplicates_} * mss;
        const std::uint64_t pipe = flight > left ? flight - left : 0;
        std::int64_t send;
        if (pipe > ssthresh_) {
            // Proportional share: ssthresh/RecoverFS of what was delivered.
            const std::uint64_t allowed =
                (delivered_ * ssthresh_ + recover_fs_ - 1) / recover_fs_;  // rounded up
            send = static_cast<std::int64_t>(allowed) - static_cast<std::int64_t>(out_);
        } else {
            // Slow-start reduction bound: back up to ssthresh, no faster than
            // one segment more than delivered.
            const std::int64_t limit =
                std::max<std::int64_t>(
                    static_cast<std::int64_t>(delivered_) - static_cast<std::int64_t>(out_),
                    delivered) +
                mss;
            send = std::min<std::int64_t>(
                static_cast<std::int64_t>(ssthresh_) - static_cast<std::int64_t>(pipe), limit);
        }
        quota_ = static_cast<std::uint32_t>(std::max<std::int64_t>(send, 0));
    }

    std::uint64_t ssthresh_ = 0;
    std::uint64_t recover_fs_ = 1;
    /// Bytes delivered and sent since recovery began (prr_delivered, prr_out).
    std::uint64_t delivered_ = 0;
    std::uint64_t out_ = 0;
    /// Duplicate acknowledgements since snd.una last moved.
    std::uint32_t duplicates_ = 0;
    std::uint32_t quota_ = 0;
};

}  // namespace tcpip::tcp
