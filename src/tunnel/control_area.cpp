#include "tunnel/control_area.hpp"

#include <cstring>

namespace quro {
namespace {

constexpr std::size_t aligned(std::size_t length) {
    return (length + kControlAlign - 1) & ~(kControlAlign - 1);
}

constexpr std::size_t kDataOffset = aligned(sizeof(ControlHeader));

}  // namespace

std::optional<std::uint32_t> control_value(std::span<const std::byte> area, bool truncated,
                                           int level, int type) {
    if (truncated) return std::nullopt;
    std::size_t offset = 0;
    while (area.size() - offset >= sizeof(ControlHeader)) {
        ControlHeader header;
        std::memcpy(&header, area.data() + offset, sizeof header);
        if (header.length < sizeof header || header.length > area.size() - offset) break;
        if (header.level == level && header.type == type) {
            if (header.length < kDataOffset + sizeof(std::uint32_t)) break;
            std::uint32_t value = 0;
            std::memcpy(&value, area.data() + offset + kDataOffset, sizeof value);
            return value;
        }
        const std::size_t step = aligned(header.length);
        if (step >= area.size() - offset) break;
        offset += step;
    }
    return std::nullopt;
}

}  // namespace quro
