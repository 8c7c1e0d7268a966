/*
 * Joins each arrival to the held ranges in one pass, and takes ranges off the front as the hole
 * before them fills; both rely on the sorted order to stop at the first range out of reach.
 */
#include "tcp/out_of_order_ranges.hpp"

#include <algorithm>

#include "tcp/seq.hpp"
#include "tcp/tcp_constants.hpp"

namespace tcpip::tcp {

bool OutOfOrderRanges::note(std::uint32_t begin, std::uint32_t end) {
    // An end equal to begin matches too: with [100, 200) and [300, 400) held, noting [200, 300)
    // leaves just [100, 400).
    auto it = std::find_if(ranges_.begin(), ranges_.end(),
                           [&](const Range& r) { return seq_ge(r.second, begin); });
    if (it == ranges_.end() || seq_lt(end, it->first)) {
        // The limit refuses only a separate range; one that joins another adds none.
        if (ranges_.size() >= kMaxOutOfOrderRanges) return false;
        ranges_.insert(it, {begin, end});
        return true;
    }
    // Overlaps or touches *it: widen it, then swallow the ranges it reaches.
    if (seq_lt(begin, it->first)) it->first = begin;
    if (seq_gt(end, it->second)) it->second = end;
    auto next = it + 1;
    while (next != ranges_.end() && seq_le(next->first, it->second)) {
        it->second = seq_max(it->second, next->second);
        next = ranges_.erase(next);
        it = next - 1;
    }
    return true;
}

std::uint32_t OutOfOrderRanges::merge(std::uint32_t next) {
    while (!ranges_.empty() && seq_le(ranges_.front().first, next)) {
        // The range may end short of next, which must not move back.
        next = seq_max(next, ranges_.front().second);
        ranges_.erase(ranges_.begin());
    }
    return next;
}

}  // namespace tcpip::tcp
