#include "process_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tcpip {
namespace {

std::optional<std::uint64_t> physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

/// One hierarchy holding the process to a memory limit: where it is mounted
/// (and which of its cgroups is the mount's root), the process's cgroup in
/// it, and the file that gives each cgroup's limit.
struct MemoryHierarchy {
    std::string mount_point;
    std::string mount_root;
    std::string cgroup;
    const char* limit_file;
};

/// The process's cgroup in the unified hierarchy ("0::/a/b") and in a
/// version 1 memory hierarchy ("4:memory:/a/b").
void find_cgroups(std::string& unified, std::string& memory_v1) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (line.starts_with("0::")) {
            unified = std::move(path);
        } else {
            std::stringstream list{std::string(controllers)};
            for (std::string name; std::getline(list, name, ',');) {
                if (name == "memory") memory_v1 = path;
            }
        }
    }
}

std::vector<MemoryHierarchy> memory_hierarchies() {
    std::string unified, memory_v1;
    find_cgroups(unified, memory_v1);
    std::vector<MemoryHierarchy> found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point options [fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (type == "cgroup2" && !unified.empty()) {
            found.push_back({mount_point, root, unified, "memory.max"});
        } else if (type == "cgroup" && !memory_v1.empty() &&
                   ("," + options + ",").find(",memory,") != std::string::npos) {
            found.push_back({mount_point, root, memory_v1, "memory.limit_in_bytes"});
        }
    }
    return found;
}

/// A limit file's value; none for "max" or what cannot be read.
std::optional<std::uint64_t> read_limit(const std::string& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The tightest limit from the process's cgroup up to the mount's root.
std::optional<std::uint64_t> hierarchy_limit(const MemoryHierarchy& h) {
    std::string path = h.cgroup;
    // Inside a container the mount's root is the container's own cgroup.
    if (h.mount_root != "/" && path.starts_with(h.mount_root)) path.erase(0, h.mount_root.size());
    std::optional<std::uint64_t> tightest;
    for (;;) {
        if (const auto limit = read_limit(h.mount_point + path + "/" + h.limit_file)) {
            tightest = std::min(tightest.value_or(*limit), *limit);
        }
        const auto slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) break;
        path.resize(slash);
    }
    return tightest;
}

}  // namespace

std::optional<std::uint64_t> memory_for_process() {
    std::optional<std::uint64_t> memory = physical_memory();
    for (const MemoryHierarchy& h : memory_hierarchies()) {
        if (const auto limit = hierarchy_limit(h))
            memory = std::min(memory.value_or(*limit), *limit);
    }
    return memory;
}

}  // namespace tcpip
