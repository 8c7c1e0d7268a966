#include "secret.hpp"

#include <sodium.h>

namespace wg {

void secure_zero(void* data, std::size_t size) noexcept {
    sodium_memzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wg
