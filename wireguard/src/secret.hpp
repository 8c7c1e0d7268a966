#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wg/secret_text.hpp"

namespace wg {

/// Compares two byte ranges of the same size in constant time.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

/// Fixed-size secret bytes: zeroed on destruction, movable (the source is
/// zeroed), copied only through `clone()`, and never printable.
template <std::size_t N>
class Secret {
  public:
    static constexpr std::size_t size() noexcept { return N; }

    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    ~Secret() { secure_zero(bytes_.data(), N); }

    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.clear();
        }
        return *this;
    }

    /// An explicit copy.
    Secret clone() const noexcept { return Secret(view()); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::span<std::uint8_t, N> bytes() noexcept { return bytes_; }
    std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }

    bool is_zero() const noexcept {
        std::uint8_t acc = 0;
        for (std::uint8_t b : bytes_) acc = static_cast<std::uint8_t>(acc | b);
        return acc == 0;
    }
    void clear() noexcept { secure_zero(bytes_.data(), N); }

    /// Constant-time equality.
    bool equals(const Secret& other) const noexcept {
        return constant_time_equal(view(), other.view());
    }

  private:
    std::array<std::uint8_t, N> bytes_;
};

inline constexpr std::size_t kKeySize = 32;

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = Secret<kKeySize>;
using SymmetricKey = Secret<kKeySize>;
/// Always 32 zero bytes in this program, kept as a value for the protocol's sake.
using PresharedKey = Secret<kKeySize>;

}  // namespace wg
