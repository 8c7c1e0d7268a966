#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ip_prefix.hpp"

namespace wg {

namespace allowed_ips_detail {

/// An address masked to a prefix length, as a map key.
struct Key128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Key128&) const = default;
};

struct Key128Hash {
    std::size_t operator()(const Key128& k) const noexcept {
        std::uint64_t h = k.high * 0x9E3779B97F4A7C15ull ^ (k.low + 0x632BE59BD9B4E019ull);
        h ^= h >> 29;
        return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
    }
};

/// Address bytes (4 or 16) as a big-endian 128-bit value, masked to `length` bits.
Key128 masked_key(std::span<const std::uint8_t> address, unsigned length) noexcept;

/// The inverse of masked_key for formatting.
IpPrefix prefix_from_key(const Key128& key, unsigned length, bool v6) noexcept;

}  // namespace allowed_ips_detail

/// Allowed prefixes -> peer, with longest-prefix match. `Value` is the
/// peer handle (a pointer, an id); it must be equality-comparable.
///
/// The table keeps, per family, one hash map for each prefix length in use,
/// longest first; a lookup masks the address once per length in use and
/// stops at the first hit, so it costs a hash probe per distinct length
/// (usually one or two) and never allocates. Not synchronised: the caller
/// guards updates against lookups (e.g. a shared lock taken once per batch).
template <typename Value>
class AllowedIps {
  public:
    /// Maps `prefix` (masked) to `value`; a prefix already present moves to `value`.
    void insert(const IpPrefix& prefix, const Value& value) {
        auto& levels = family(prefix.is_v6);
        unsigned length = std::min<unsigned>(prefix.length, IpPrefix::max_length(prefix.is_v6));
        auto key = allowed_ips_detail::masked_key(bytes_of(prefix), length);
        auto it = std::find_if(levels.begin(), levels.end(),
                               [&](const Level& l) { return l.length == length; });
        if (it == levels.end()) {
            Level level;
            level.length = length;
            it = levels.insert(
                std::upper_bound(levels.begin(), levels.end(), length,
                                 [](unsigned len, const Level& l) { return len > l.length; }),
                std::move(level));
        }
        it->entries.insert_or_assign(key, value);
    }

    /// Removes one prefix if it maps to `value`. Returns whether it did.
    bool remove(const IpPrefix& prefix, const Value& value) {
        auto& levels = family(prefix.is_v6);
        unsigned length = std::min<unsigned>(prefix.length, IpPrefix::max_length(prefix.is_v6));
        auto key = allowed_ips_detail::masked_key(bytes_of(prefix), length);
        for (auto it = levels.begin(); it != levels.end(); ++it) {
            if (it->length != length) continue;
            auto found = it->entries.find(key);
            if (found == it->entries.end() || !(found->second == value)) return false;
            it->entries.erase(found);
            if (it->entries.empty()) levels.erase(it);
            return true;
        }
        return false;
    }

    /// Removes every prefix of `value`.
    void remove_all(const Value& value) {
        for (auto* levels : {&v4_, &v6_}) {
            for (auto& level : *levels)
                std::erase_if(level.entries,
                              [&](const auto& entry) { return entry.second == value; });
            std::erase_if(*levels, [](const Level& l) { return l.entries.empty(); });
        }
    }

    /// The prefixes of `value` in canonical (masked) form: IPv4 first, each
    /// family longest first, then by address.
    std::vector<IpPrefix> prefixes_of(const Value& value) const {
        std::vector<IpPrefix> out;
        for (bool v6 : {false, true}) {
            for (const Level& level : family(v6)) {
                std::size_t first = out.size();
                for (const auto& [key, v] : level.entries) {
                    if (v == value)
                        out.push_back(allowed_ips_detail::prefix_from_key(key, level.length, v6));
                }
                std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
            }
        }
        return out;
    }

    /// The value of the longest prefix holding `address` (4 bytes: IPv4,
    /// 16 bytes: IPv6), or null.
    const Value* lookup(std::span<const std::uint8_t> address) const noexcept {
        if (address.size() != 4 && address.size() != 16) return nullptr;
        for (const Level& level : family(address.size() == 16)) {
            auto found = level.entries.find(allowed_ips_detail::masked_key(address, level.length));
            if (found != level.entries.end()) return &found->second;
        }
        return nullptr;
    }

    bool empty() const noexcept { return v4_.empty() && v6_.empty(); }

    void clear() noexcept {
        v4_.clear();
        v6_.clear();
    }

  private:
    struct Level {
        unsigned length = 0;
        std::unordered_map<allowed_ips_detail::Key128, Value, allowed_ips_detail::Key128Hash>
            entries;
    };

    static std::span<const std::uint8_t> bytes_of(const IpPrefix& prefix) noexcept {
        return std::span<const std::uint8_t>(prefix.address.data(), prefix.is_v6 ? 16 : 4);
    }
    std::vector<Level>& family(bool v6) noexcept { return v6 ? v6_ : v4_; }
    const std::vector<Level>& family(bool v6) const noexcept { return v6 ? v6_ : v4_; }

    std::vector<Level> v4_;  // longest length first
    std::vector<Level> v6_;
};

}  // namespace wg
