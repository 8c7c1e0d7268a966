#pragma once

// The ranges of sequence space held past the next byte expected: data that
// arrived ahead of a hole. Ranges are kept sorted, apart (touching ranges are
// one) and at most kMaxOutOfOrderRanges of them; a range that would be one
// more is not kept, and its data is taken again when it comes again.
#include <cstdint>
#include <utility>
#include <vector>

namespace tcpip::tcp {

class OutOfOrderRanges {
  public:
    using Range = std::pair<std::uint32_t, std::uint32_t>;

    bool empty() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }
    /// One past the furthest byte held; only while not empty().
    std::uint32_t end() const { return ranges_.back().second; }

    /// [begin, end) arrived ahead of the next byte expected: it joins the
    /// ranges it overlaps or touches. False when it is not kept (too many
    /// ranges).
    bool note(std::uint32_t begin, std::uint32_t end);
    /// The next byte expected is now `next`: the ranges it reached are
    /// taken off. Returns the new next byte expected (past what they held).
    std::uint32_t merge(std::uint32_t next);
    /// Forgets every range and its memory.
    void release() { ranges_ = {}; }

  private:
    std::vector<Range> ranges_;
};

}  // namespace tcpip::tcp
