/*
 * Keeps path MTU findings in one hash map behind one mutex, with the IPv4 address packed into a
 * 32-bit key; lookups return copies, so callers hold nothing that the lock protects.
 */
#include "path_mtu_cache.hpp"

#include <algorithm>

namespace tcpip {

std::uint32_t PathMtuCache::key(const Ipv4Address& a) {
    return std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
           std::uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

std::optional<PathMtuCache::Learnt> PathMtuCache::find(const Ipv4Address& destination) const {
    std::lock_guard lock(mutex_);
    const auto it = learnt_.find(key(destination));
    if (it == learnt_.end()) return std::nullopt;
    return it->second;
}

void PathMtuCache::remember(const Ipv4Address& destination, const std::optional<Learnt>& learnt) {
    std::lock_guard lock(mutex_);
    if (!learnt) {
        learnt_.erase(key(destination));
        return;
    }
    // Refreshing a known destination evicts nothing. A new one at 1024 entries first scans them
    // all for the smallest `at`, so the size stays 1024.
    if (learnt_.size() >= kMaxDestinations && !learnt_.contains(key(destination))) {
        const auto oldest = std::ranges::min_element(
            learnt_, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        learnt_.erase(oldest);
    }
    learnt_[key(destination)] = *learnt;
}

std::size_t PathMtuCache::size() const {
    std::lock_guard lock(mutex_);
    return learnt_.size();
}

}  // namespace tcpip
