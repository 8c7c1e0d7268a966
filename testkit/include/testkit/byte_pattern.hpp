#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace testkit {

/// A reproducible byte stream: the byte at any position follows from the
/// seed, so a receiver checks every byte it gets, in place, without holding
/// the whole transfer.
class BytePattern {
  public:
    explicit BytePattern(std::uint64_t seed) : seed_(seed) {}

    std::byte at(std::uint64_t position) const { return pick(word(position / 8), position); }

    void fill(std::span<std::byte> out, std::uint64_t position) const {
        std::uint64_t w = word(position / 8);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint64_t p = position + i;
            if (p % 8 == 0) w = word(p / 8);
            out[i] = pick(w, p);
        }
    }

    /// The stream position of the first byte that differs, if any.
    std::optional<std::uint64_t> first_mismatch(std::span<const std::byte> got,
                                                std::uint64_t position) const {
        std::uint64_t w = word(position / 8);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint64_t p = position + i;
            if (p % 8 == 0) w = word(p / 8);
            if (got[i] != pick(w, p)) return p;
        }
        return std::nullopt;
    }

  private:
    // One 64-bit mix per 8 bytes of stream; each byte is picked from it.
    std::uint64_t word(std::uint64_t block) const {
        std::uint64_t x = block * 0x9e3779b97f4a7c15ull + seed_;
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    static std::byte pick(std::uint64_t word, std::uint64_t position) {
        return std::byte(static_cast<std::uint8_t>(word >> (8 * (position % 8))));
    }

    std::uint64_t seed_;
};

/// Checks a received stream against a pattern, chunk by chunk.
class StreamCheck {
  public:
    explicit StreamCheck(std::uint64_t seed) : pattern_(seed) {}

    void take(std::span<const std::byte> chunk) {
        if (!mismatch_) mismatch_ = pattern_.first_mismatch(chunk, received_);
        received_ += chunk.size();
    }
    std::uint64_t received() const { return received_; }
    std::optional<std::uint64_t> mismatch() const { return mismatch_; }

  private:
    BytePattern pattern_;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> mismatch_;
};

}  // namespace testkit
