#include "allowed_ips.hpp"

namespace wg::allowed_ips_detail {

Key128 masked_key(std::span<const std::uint8_t> address, unsigned length) noexcept {
    Key128 key;
    const std::size_t size = address.size();
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint64_t byte = i < size ? address[i] : 0;
        if (i < 8)
            key.high |= byte << (56 - 8 * i);
        else
            key.low |= byte << (56 - 8 * (i - 8));
    }
    // Keep the first `length` bits of the 128-bit value.
    if (length == 0) return {};
    if (length < 64) {
        key.high &= ~std::uint64_t{0} << (64 - length);
        key.low = 0;
    } else if (length < 128) {
        key.low &= length == 64 ? 0 : ~std::uint64_t{0} << (128 - length);
    }
    return key;
}

IpPrefix prefix_from_key(const Key128& key, unsigned length, bool v6) noexcept {
    IpPrefix p;
    p.is_v6 = v6;
    p.length = static_cast<std::uint8_t>(length);
    const std::size_t size = v6 ? 16 : 4;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t word = i < 8 ? key.high : key.low;
        p.address[i] = static_cast<std::uint8_t>(word >> (56 - 8 * (i % 8)));
    }
    return p;
}

}  // namespace wg::allowed_ips_detail
