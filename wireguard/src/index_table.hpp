#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "keypair.hpp"

namespace wg {

class Peer;

/// Our session indices: each names a handshake in progress (no key pair yet)
/// or a key pair, and the peer it belongs to. Indices are random and unique
/// among the live ones.
class IndexTable {
  public:
    struct Entry {
        std::shared_ptr<Peer> peer;
        std::shared_ptr<Keypair> keypair;  ///< null while the handshake is in progress
    };

    /// A fresh index for a handshake of `peer`; 0 only if randomness failed.
    std::uint32_t insert_handshake(std::shared_ptr<Peer> peer);
    /// The handshake named by `index` became `keypair`.
    void set_keypair(std::uint32_t index, std::shared_ptr<Keypair> keypair);
    void remove(std::uint32_t index);
    std::optional<Entry> lookup(std::uint32_t index) const;
    void clear();
    std::size_t size() const;

  private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace wg
