#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace tcpip {

/// A keyed 64-bit hash (SipHash from libcrypto) with a random key drawn at
/// construction. Used for port selection and initial sequence numbers.
class KeyedHash {
  public:
    KeyedHash();
    ~KeyedHash();
    KeyedHash(const KeyedHash&) = delete;
    KeyedHash& operator=(const KeyedHash&) = delete;

    std::uint64_t operator()(std::span<const std::byte> data) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;
};

}  // namespace tcpip
