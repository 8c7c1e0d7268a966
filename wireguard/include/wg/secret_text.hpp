#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace wg {

/// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

/// Hands out memory like std::allocator and overwrites each block before
/// giving it back, so a text that grows or is dropped leaves no copy behind.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* block, std::size_t n) noexcept {
        secure_zero(block, n * sizeof(T));
        std::allocator<T>{}.deallocate(block, n);
    }

    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

/// Text that carries a key (the status text does): every buffer it ever held
/// is wiped when released. Texts short enough to live inside the object are
/// not, so it is meant for texts longer than a key's 64 digits.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace wg
