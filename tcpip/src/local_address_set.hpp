#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tcpip {

/// The stack's own addresses, readable on every packet without a lock. Adding
/// is rare and serialised by the caller; addresses are never removed.
class LocalAddressSet {
  public:
    static constexpr std::size_t kCapacity = 16;

    bool add(std::uint32_t address) {
        const std::size_t n = count_.load(std::memory_order_relaxed);
        if (n == kCapacity) return false;
        words_[n].store(address, std::memory_order_relaxed);
        count_.store(n + 1, std::memory_order_release);
        return true;
    }

    bool contains(std::uint32_t address) const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) {
            if (words_[i].load(std::memory_order_relaxed) == address) return true;
        }
        return false;
    }

    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  private:
    std::array<std::atomic<std::uint32_t>, kCapacity> words_{};
    std::atomic<std::size_t> count_{0};
};

}  // namespace tcpip
