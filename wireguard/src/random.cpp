#include "random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace wg {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    if (out.empty()) return true;
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::uint32_t random_u32() noexcept {
    std::uint8_t bytes[4];
    if (!random_bytes(bytes)) return 0;
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace wg
