#pragma once

#include <cstdint>
#include <optional>

namespace tcpip {

/// The memory this process may use, in bytes: the machine's physical memory,
/// or less where the system holds the process to a limit of its own (on
/// Linux, the memory.max of its cgroup or of any cgroup above it). None when
/// the system does not say. One file per system implements it.
std::optional<std::uint64_t> memory_for_process();

}  // namespace tcpip
