#include "page_mapping.hpp"

#include <windows.h>

namespace tcpip {

std::byte* map_pages(std::size_t size) {
    // Committed pages take physical memory only when first touched.
    return static_cast<std::byte*>(
        ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_pages(std::byte* data, std::size_t) {
    ::VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace tcpip
