#pragma once

// The rate at which the path delivers a connection's data, sampled on each
// acknowledgement: what was delivered between sending the newest segment the
// acknowledgement covers and its arrival, over the longer of the two
// intervals that bound it (the sending of the data in between, and the
// arrival of its acknowledgements), so that neither a burst at the sender
// nor acknowledgements bunched on the way back reads as a fast path.
//
// Without selective acknowledgements a duplicate acknowledgement counts as
// one segment delivered, and the acknowledgement that then moves snd.una
// counts what it covers less what its duplicates already counted.
//
// Samples from data sent while the application had nothing more to send
// are marked: they measure the application, not the path.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tcp/seq.hpp"

namespace tcpip::tcp {

struct RateSample {
    using Clock = std::chrono::steady_clock;

    /// Bytes delivered over the interval; 0 when the acknowledgement gave no
    /// rate.
    std::uint64_t delivered = 0;
    Clock::duration interval{};
    /// The data was sent while the application was the limit.
    bool app_limited = false;
    /// What the connection had delivered when the covered data left: a
    /// round of the model ends when this reaches what was delivered at its
    /// start.
    std::uint64_t prior_delivered = 0;
    /// What this acknowledgement itself reports delivered.
    std::uint32_t newly_delivered = 0;

    bool valid() const { return delivered > 0 && interval > Clock::duration::zero(); }
    double bytes_per_second() const {
        return static_cast<double>(delivered) / std::chrono::duration<double>(interval).count();
    }
};

class DeliveryRate {
  public:
    using Clock = std::chrono::steady_clock;

    /// New data [seq, seq + length) leaves at `now`, with `flight` bytes
    /// already outstanding.
    void on_sent(std::uint32_t seq, std::uint32_t length, std::uint32_t flight,
                 Clock::time_point now) {
        if (flight == 0) {
            // Nothing outstanding: the interval starts here, not at the last
            // delivery before an idle period.
            first_sent_ = now;
            delivered_at_ = now;
        }
        const std::uint32_t end = seq + length;
        if (!sent_.empty()) {
            Sent& last = sent_.back();
            if (last.end == seq && last.sent_at == now && last.delivered == delivered_) {
                // Sent in the same pass as the previous segment: one record.
                last.end = end;
                return;
            }
        }
        sent_.push_back(Sent{end, now, first_sent_, delivered_at_, delivered_, app_limited()});
    }

    /// The application has no more data and the window is not full: what
    /// is in flight now is the last data sent at the path's pace.
    void on_app_limited(std::uint32_t flight) {
        app_limited_until_ = delivered_ + std::max<std::uint32_t>(flight, 1);
    }

    /// A duplicate acknowledgement: one segment reached the peer. It says
    /// nothing of when that segment left, so it gives no rate.
    RateSample on_duplicate(std::uint32_t mss, Clock::time_point now) {
        delivered_ += mss;
        counted_ahead_ += mss;
        delivered_at_ = now;
        return RateSample{.newly_delivered = mss};
    }

    /// snd.una moved to `ack` by `acked` bytes at `now`.
    RateSample on_ack(std::uint32_t ack, std::uint32_t acked, Clock::time_point now) {
        const std::uint32_t counted = std::min(counted_ahead_, acked);
        counted_ahead_ -= counted;
        delivered_ += acked - counted;
        delivered_at_ = now;
        const Sent* newest = nullptr;
        while (head_ < sent_.size() && seq_le(sent_[head_].end, ack)) newest = &sent_[head_++];
        RateSample sample;
        sample.newly_delivered = acked - counted;
        if (newest != nullptr) {
            first_sent_ = newest->sent_at;
            const Clock::duration send_elapsed = newest->sent_at - newest->first_sent;
            const Clock::duration ack_elapsed = now - newest->delivered_at;
            sample.delivered = delivered_ - newest->delivered;
            sample.interval = std::max(send_elapsed, ack_elapsed);
            sample.app_limited = newest->app_limited;
            sample.prior_delivered = newest->delivered;
        }
        compact();
        if (app_limited_until_ != 0 && delivered_ > app_limited_until_) app_limited_until_ = 0;
        return sample;
    }

    /// Everything outstanding is to be sent again (a timeout): what was
    /// recorded for it no longer describes a send.
    void forget_sent() {
        sent_.clear();
        head_ = 0;
        counted_ahead_ = 0;
    }

    std::uint64_t delivered() const { return delivered_; }

    /// When the unacknowledged byte `seq` first left; none where no record
    /// of it is kept (everything was sent again after a timeout).
    std::optional<Clock::time_point> sent_at(std::uint32_t seq) const {
        for (std::size_t i = head_; i < sent_.size(); ++i) {
            if (seq_lt(seq, sent_[i].end)) return sent_[i].sent_at;
        }
        return std::nullopt;
    }

  private:
    struct Sent {
        std::uint32_t end;
        Clock::time_point sent_at;
        Clock::time_point first_sent;
        Clock::time_point delivered_at;
        std::uint64_t delivered;
        bool app_limited;
    };

    bool app_limited() const { return app_limited_until_ != 0; }

    /// Drops the acknowledged records once they are half the vector, so the
    /// vector is reused rather than reallocated.
    void compact() {
        if (head_ == sent_.size()) {
            sent_.clear();
            head_ = 0;
        } else if (head_ > 64 && head_ * 2 > sent_.size()) {
            sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    std::vector<Sent> sent_;
    std::size_t head_ = 0;
    std::uint64_t delivered_ = 0;
    /// Bytes duplicates counted as delivered before snd.una reached them.
    std::uint32_t counted_ahead_ = 0;
    Clock::time_point delivered_at_{};
    Clock::time_point first_sent_{};
    std::uint64_t app_limited_until_ = 0;
};

}  // namespace tcpip::tcp
