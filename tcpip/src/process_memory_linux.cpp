#include "process_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace tcpip {
namespace {

std::optional<std::uint64_t> physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

/// The cgroup v2 path of this process ("/a/b"), from its "0::" line.
std::optional<std::string> own_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("0::")) return line.substr(3);
    }
    return std::nullopt;
}

/// memory.max of one cgroup; none when it reads "max" or cannot be read.
std::optional<std::uint64_t> cgroup_limit(const std::string& path) {
    std::ifstream in("/sys/fs/cgroup" + path + "/memory.max");
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> memory_for_process() {
    std::optional<std::uint64_t> memory = physical_memory();
    auto path = own_cgroup();
    // The tightest limit on the way up to the root applies.
    while (path && !path->empty() && *path != "/") {
        if (const auto limit = cgroup_limit(*path))
            memory = std::min(memory.value_or(*limit), *limit);
        path->resize(path->rfind('/'));
    }
    return memory;
}

}  // namespace tcpip
