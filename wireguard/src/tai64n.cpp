#include "tai64n.hpp"

#include <algorithm>

namespace wg {

Tai64n tai64n_from(std::chrono::system_clock::time_point time) noexcept {
    using namespace std::chrono;
    auto since_epoch = time.time_since_epoch();
    auto secs = floor<seconds>(since_epoch);
    auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
    std::uint64_t label = (std::uint64_t{1} << 62) + static_cast<std::uint64_t>(secs.count());
    auto nano_value = static_cast<std::uint32_t>(nanos);
    Tai64n out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    for (std::size_t i = 0; i < 4; ++i)
        out[8 + i] = static_cast<std::uint8_t>(nano_value >> (24 - 8 * i));
    return out;
}

Tai64n tai64n_now() noexcept {
    return tai64n_from(std::chrono::system_clock::now());
}

bool tai64n_after(const Tai64n& a, const Tai64n& b) noexcept {
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace wg
