#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tcpip::tcp {

/// The memory the send and receive buffers of every connection of a stack
/// may take together: each buffer is charged its capacity, which is what the
/// peer (or the writer) may fill. A buffer grows only while the charges fit
/// the budget; otherwise it stays as it is, its window stops growing and its
/// writer waits, and it grows again once others have given memory back.
/// A new connection always gets buffers, small ones when the budget is spent:
/// it works, only slower. No time, no I/O; safe for concurrent use (one
/// atomic, touched only when a buffer is made, grown or dropped).
class BufferBudget {
  public:
    /// The bytes one buffer holds charged; given back when it goes.
    class Share {
      public:
        Share() = default;
        Share(BufferBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
        ~Share() { reset(); }
        Share(Share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)),
              bytes_(std::exchange(other.bytes_, 0)) {}
        Share& operator=(Share&& other) noexcept {
            if (this != &other) {
                reset();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        std::size_t bytes() const { return bytes_; }
        /// Whether the buffer may grow to `bytes`; if so the difference is
        /// charged. Never refuses a size it already holds.
        bool grow(std::size_t bytes) {
            if (bytes <= bytes_) return true;
            if (!budget_ || !budget_->try_charge(bytes - bytes_)) return false;
            bytes_ = bytes;
            return true;
        }
        /// Gives everything back (the buffer went).
        void reset() {
            if (budget_) budget_->release(bytes_);
            bytes_ = 0;
        }

      private:
        BufferBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    /// A budget never below this, however little memory the system reports.
    static constexpr std::size_t kLeast = 16 * 1024 * 1024;
    /// When the system does not say how much memory there is.
    static constexpr std::size_t kUnknownMemory = 256 * 1024 * 1024;

    /// The default for a process that may use `memory` bytes: a sixteenth,
    /// where kernels start holding their TCP buffers back.
    static std::size_t for_memory(std::optional<std::uint64_t> memory) {
        if (!memory) return kUnknownMemory;
        return static_cast<std::size_t>(std::max<std::uint64_t>(*memory / 16, kLeast));
    }

    explicit BufferBudget(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }

    /// The share of a new buffer: `preferred` bytes while they fit, else
    /// `least`, charged whatever the total (a connection needs a buffer).
    Share share(std::size_t preferred, std::size_t least) {
        if (try_charge(preferred)) return Share(*this, preferred);
        least = std::min(least, preferred);
        charged_.fetch_add(least, std::memory_order_relaxed);
        return Share(*this, least);
    }

  private:
    bool try_charge(std::size_t bytes) {
        std::size_t now = charged_.load(std::memory_order_relaxed);
        do {
            if (now + bytes > limit_) return false;
        } while (!charged_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t bytes) { charged_.fetch_sub(bytes, std::memory_order_relaxed); }

    const std::size_t limit_;
    std::atomic<std::size_t> charged_{0};
};

}  // namespace tcpip::tcp
