/*
 * Keeps the packet size in use and a ceiling above it, and closes the gap between them from the
 * fate of sent segments. The caller asks probe_due for a size, reports the sending through
 * probe_sent, then feeds in acknowledgements, retransmissions and timeouts. Those events move
 * either end of the gap, and complete_if_narrow then decides whether the search is over. A ceiling
 * of largest_ + 1 stands for no size known to fail.
 */
#include "tcp/path_mtu_search.hpp"

#include <algorithm>

#include "tcp/seq.hpp"

namespace tcpip::tcp {

// With nothing learnt the connection starts at the largest size with no search; only a black hole
// in on_timeout starts one.
PathMtuSearch::PathMtuSearch(std::uint32_t largest, const std::optional<Learnt>& learnt,
                             Clock::time_point now)
    : largest_(largest), size_(largest), ceiling_(largest + 1) {
    // Below the base there is nothing to search: the handshake allows less
    // than every path carries.
    if (largest <= kBaseSize || !learnt) return;
    size_ = std::clamp(learnt->size, kBaseSize, largest);
    // The lower bound keeps the ceiling above the size even when this handshake allows less than
    // the last: learnt 1400 and 1480 with largest 1300 become 1300 and 1301, and the search ends
    // below.
    ceiling_ = std::clamp(learnt->ceiling, size_ + 1, largest + 1);
    // Keeping the old time lets the raise interval run on across connections instead of starting
    // afresh with each.
    settled_at_ = learnt->at;
    searching_ = !learnt->complete;
    ceiling_probed_ = learnt->ceiling_probed;
    complete_if_narrow(now);
}

std::optional<PathMtuSearch::Learnt> PathMtuSearch::learnt() const {
    if (size_ >= largest_) return std::nullopt;
    return Learnt{.size = size_,
                  .ceiling = ceiling_,
                  .ceiling_probed = ceiling_probed_,
                  .complete = !searching_,
                  .at = settled_at_};
}

// Asking records no probe: until probe_sent is called, the same size is offered again.
std::optional<std::uint32_t> PathMtuSearch::probe_due(Clock::time_point now) {
    if (!searching_) {
        if (size_ >= largest_ || now - settled_at_ < kRaiseInterval) return std::nullopt;
        // The path may carry more by now: search again, from the largest.
        searching_ = true;
        ceiling_ = largest_ + 1;
        failures_ = 0;
        next_probe_at_.reset();
    }
    if (probe_ || (next_probe_at_ && now < *next_probe_at_)) return std::nullopt;
    if (ceiling_ > largest_) return largest_;
    if (!ceiling_probed_) return ceiling_;
    // Sizes 1200 and 1500 give 1350. The gap exceeds kSearchGranularity here, since
    // complete_if_narrow would have ended the search otherwise, so the probe lies strictly between
    // the two.
    return size_ + (ceiling_ - size_) / 2;
}

void PathMtuSearch::probe_sent(std::uint32_t begin, std::uint32_t end, std::uint32_t size) {
    probe_ = Probe{.begin = begin, .end = end, .size = size};
}

void PathMtuSearch::full_segment_sent(std::uint32_t begin, std::uint32_t end) {
    if (!size_confirmed_ && !confirming_) confirming_ = {begin, end};
}

bool PathMtuSearch::probe_covers(std::uint32_t seq) const {
    return probe_ && seq_le(probe_->begin, seq) && seq_lt(seq, probe_->end);
}

PathMtuSearch::Verdict PathMtuSearch::on_ack(std::uint32_t ack, Clock::time_point now) {
    if (confirming_ && seq_ge(ack, confirming_->second)) {
        size_confirmed_ = true;
        confirming_.reset();
    }
    if (!probe_ || !seq_ge(ack, probe_->end)) return Verdict::none;
    const std::uint32_t passed = probe_->size;
    probe_.reset();
    failures_ = 0;
    if (passed <= size_) return Verdict::none;
    size_ = passed;
    size_confirmed_ = true;
    confirming_.reset();
    // Reached when a suspected ceiling was itself probed; with it disproved, the next probe tries
    // the largest size.
    if (size_ >= ceiling_) {
        // What only timed out passes now.
        ceiling_ = largest_ + 1;
        ceiling_probed_ = true;
    }
    complete_if_narrow(now);
    return Verdict::raised;
}

bool PathMtuSearch::on_retransmitted(std::uint32_t begin, std::uint32_t end,
                                     Clock::time_point now) {
    // A segment sent again confirms nothing when acknowledged: the next one
    // of the size in use will.
    if (confirming_ && seq_lt(begin, confirming_->second) && seq_gt(end, confirming_->first))
        confirming_.reset();
    if (!probe_ || !seq_lt(begin, probe_->end) || !seq_gt(end, probe_->begin)) return false;
    // Sent again before it was acknowledged: the probe is taken for lost,
    // whether the path or a queue dropped it.
    if (++failures_ >= kMaxProbes) {
        // The next probe then halves the gap, where until now the same size was repeated.
        ceiling_ = probe_->size;
        ceiling_probed_ = true;
        failures_ = 0;
    }
    probe_.reset();
    next_probe_at_ = now + kProbeRetry;
    complete_if_narrow(now);
    return true;
}

PathMtuSearch::Verdict PathMtuSearch::on_timeout(int timeouts, std::uint32_t packet,
                                                 Clock::time_point now) {
    const int needed = size_confirmed_ ? kConfirmedBlackHoleTimeouts : kBlackHoleTimeouts;
    if (timeouts < needed || packet <= kBaseSize || size_ <= kBaseSize) return Verdict::none;
    // A timeout at or above the ceiling teaches nothing new, so a ceiling that probes proved keeps
    // its standing.
    if (packet < ceiling_) {
        ceiling_ = packet;
        ceiling_probed_ = false;
    }
    size_ = kBaseSize;
    size_confirmed_ = false;
    confirming_.reset();
    searching_ = true;
    settled_at_ = now;
    probe_.reset();
    failures_ = 0;
    next_probe_at_.reset();
    complete_if_narrow(now);
    return Verdict::lowered;
}

bool PathMtuSearch::narrow() const {
    return ceiling_ <= largest_ && ceiling_ - size_ <= kSearchGranularity;
}

void PathMtuSearch::complete_if_narrow(Clock::time_point now) {
    if (!searching_) return;
    // A merely suspected ceiling keeps the search open however small the gap, so that its own size
    // still gets probed.
    if (size_ < largest_ && (!narrow() || !ceiling_probed_)) return;
    searching_ = false;
    settled_at_ = now;
    probe_.reset();
    failures_ = 0;
    next_probe_at_.reset();
}

}  // namespace tcpip::tcp
