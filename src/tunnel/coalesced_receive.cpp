#include "tunnel/coalesced_receive.hpp"

#include <algorithm>
#include <cstring>

namespace quro {

void CoalescedReceive::fill(std::size_t bytes, std::size_t segment, const UdpAddress& from) {
    end_ = std::min(bytes, buffer_.size());
    next_ = 0;
    segment_ = segment == 0 ? end_ : segment;
    from_ = from;
}

std::size_t CoalescedReceive::take(std::span<const std::span<std::byte>> bufs,
                                   std::span<std::size_t> sizes, std::span<UdpAddress> from) {
    const std::size_t room = std::min({bufs.size(), sizes.size(), from.size()});
    std::size_t given = 0;
    for (; given < room && next_ < end_; ++given) {
        const std::size_t datagram = std::min(segment_, end_ - next_);
        const std::size_t kept = std::min(datagram, bufs[given].size());
        if (kept != 0) std::memcpy(bufs[given].data(), buffer_.data() + next_, kept);
        sizes[given] = kept;
        from[given] = from_;
        next_ += datagram;
    }
    return given;
}

}  // namespace quro
