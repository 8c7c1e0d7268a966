#pragma once

#include <cstddef>

namespace tcpip {

/// Memory taken straight from the system, outside the heap: unmapping it gives
/// it back at once, where freed heap blocks would stay in the allocator's
/// arenas until something trims them. One file per system implements these.

/// `size` bytes of read-write memory in a mapping of their own, or nullptr
/// when the system refuses one (out of memory, or out of mappings).
std::byte* map_pages(std::size_t size);
/// Gives back a mapping from map_pages, with the size it was asked with.
void unmap_pages(std::byte* data, std::size_t size);

}  // namespace tcpip
