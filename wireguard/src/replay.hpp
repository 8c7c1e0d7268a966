#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wg {

/// 2^64 - 2^13 - 1: no counter at or above this is ever accepted.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
/// 2^60: a sender past this many messages starts a new handshake.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;

/// Sliding-window replay filter over the 64-bit message counter, a bitmap of
/// words as RFC 6479 describes it. No allocation; not synchronised (one
/// receiving thread per key pair, or the caller's lock).
class ReplayFilter {
  public:
    static constexpr std::size_t kWordBits = 64;
    static constexpr std::size_t kWords = 128;  // 8192 bits
    /// How far behind the highest counter seen a counter may still be accepted.
    static constexpr std::uint64_t kWindowSize = kWords * kWordBits - kWordBits;  // 8128

    /// Accepts `counter` (and records it) if it is below `limit`, not too old
    /// and not seen before; otherwise rejects it and changes nothing. Call it
    /// only after the packet has been authenticated.
    [[nodiscard]] bool validate(std::uint64_t counter,
                                std::uint64_t limit = kRejectAfterMessages) noexcept;

    /// Forgets every counter.
    void reset() noexcept;

  private:
    std::uint64_t greatest_ = 0;  // highest counter accepted (0 before any)
    std::array<std::uint64_t, kWords> bitmap_{};
};

}  // namespace wg
