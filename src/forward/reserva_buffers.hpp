#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quro {

/// Copy buffers shared by the relays of one event loop. A copy direction holds
/// a buffer only while bytes are moving and gives it back before it waits, so
/// an idle connection holds none. Only the event loop's thread touches it.
class ReservaBuffers {
  public:
    /// Bytes one copy step moves at most.
    static constexpr std::size_t kTamanho = 64 * 1024;
    /// Buffers kept for reuse; the rest are freed when given back.
    static constexpr std::size_t kGuardados = 64;

    class Emprestimo;

    /// Buffers held by copy directions right now (any thread may ask).
    std::size_t emprestados() const { return emprestados_.load(std::memory_order_relaxed); }

  private:
    friend class Emprestimo;
    std::unique_ptr<std::byte[]> tomar();
    void devolver(std::unique_ptr<std::byte[]> buffer);

    std::vector<std::unique_ptr<std::byte[]>> livres_;
    std::atomic<std::size_t> emprestados_{0};
};

/// One buffer taken from the pool on first use and given back on release()
/// or destruction.
class ReservaBuffers::Emprestimo {
  public:
    explicit Emprestimo(ReservaBuffers& reserva) : reserva_(reserva) {}
    ~Emprestimo() { soltar(); }
    Emprestimo(const Emprestimo&) = delete;
    Emprestimo& operator=(const Emprestimo&) = delete;

    std::span<std::byte> bytes() {
        if (!buffer_) buffer_ = reserva_.tomar();
        return {buffer_.get(), kTamanho};
    }
    void soltar() {
        if (buffer_) reserva_.devolver(std::move(buffer_));
    }

  private:
    ReservaBuffers& reserva_;
    std::unique_ptr<std::byte[]> buffer_;
};

inline std::unique_ptr<std::byte[]> ReservaBuffers::tomar() {
    emprestados_.fetch_add(1, std::memory_order_relaxed);
    if (livres_.empty()) return std::make_unique_for_overwrite<std::byte[]>(kTamanho);
    auto buffer = std::move(livres_.back());
    livres_.pop_back();
    return buffer;
}

inline void ReservaBuffers::devolver(std::unique_ptr<std::byte[]> buffer) {
    emprestados_.fetch_sub(1, std::memory_order_relaxed);
    if (livres_.size() < kGuardados) livres_.push_back(std::move(buffer));
}

}  // namespace quro
