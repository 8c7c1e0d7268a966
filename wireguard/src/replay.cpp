#include "replay.hpp"

#include <algorithm>

namespace wg {

bool ReplayFilter::validate(std::uint64_t counter, std::uint64_t limit) noexcept {
    if (counter >= limit) return false;
    const std::uint64_t block = counter / kWordBits;
    if (counter > greatest_) {
        // Slide forward: clear the words the window moves over (all of them
        // at most) so that they can hold the new counters.
        const std::uint64_t current = greatest_ / kWordBits;
        const std::uint64_t steps = std::min<std::uint64_t>(block - current, kWords);
        for (std::uint64_t i = 1; i <= steps; ++i) bitmap_[(current + i) % kWords] = 0;
        greatest_ = counter;
    } else if (greatest_ - counter > kWindowSize) {
        return false;
    }
    std::uint64_t& word = bitmap_[block % kWords];
    const std::uint64_t bit = std::uint64_t{1} << (counter % kWordBits);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
}

void ReplayFilter::reset() noexcept {
    greatest_ = 0;
    bitmap_.fill(0);
}

}  // namespace wg
