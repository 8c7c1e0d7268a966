#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tcp/path_mtu_search.hpp"
#include "tcpip/address.hpp"

namespace tcpip {

/// What connections learnt of each destination's path MTU, for the next
/// connection to start with, stack-wide. Only destinations whose path is
/// narrower than the handshake allows are kept, kMaxDestinations at most: a
/// new one then takes the place of the one learnt longest ago. Read when a
/// connection is established and written when its size changes, never per
/// packet.
class PathMtuCache {
  public:
    using Learnt = tcp::PathMtuSearch::Learnt;

    static constexpr std::size_t kMaxDestinations = 1024;

    std::optional<Learnt> find(const Ipv4Address& destination) const;
    /// Keeps `learnt` for `destination`, or forgets it where there is none.
    void remember(const Ipv4Address& destination, const std::optional<Learnt>& learnt);
    std::size_t size() const;

  private:
    static std::uint32_t key(const Ipv4Address& a);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Learnt> learnt_;
};

}  // namespace tcpip
