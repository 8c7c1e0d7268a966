/*
 * Reads total physical memory through GlobalMemoryStatusEx, which fails unless dwLength is set
 * first.
 */
#include "process_memory.hpp"

#include <windows.h>

namespace tcpip {

std::optional<std::uint64_t> memory_for_process() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullTotalPhys;
}

}  // namespace tcpip
