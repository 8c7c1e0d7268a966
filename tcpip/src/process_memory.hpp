#pragma once

#include <cstdint>
#include <optional>

namespace tcpip {

/// The memory this process may use, in bytes: the machine's physical memory,
/// or less where the system holds the process to a limit of its own (on
/// Linux, the memory limit of its cgroup or of one above it, in either version
/// of the hierarchy). None when the system does not say. One file per system
/// implements it.
std::optional<std::uint64_t> memory_for_process();

}  // namespace tcpip
