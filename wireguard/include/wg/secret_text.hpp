#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace wg {

/// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

/// Hands out memory as std::allocator does and overwrites each block before
/// giving it back, so a container that grows or is dropped leaves no copy
/// behind. It takes its blocks from operator new itself, so that a program's
/// own std::allocator specialisation may hand its work to it.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
    }
    void deallocate(T* block, std::size_t n) noexcept {
        secure_zero(block, n * sizeof(T));
        ::operator delete (block, n * sizeof(T), std::align_val_t{alignof(T)});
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

/// Compares by content with any other text.
inline bool operator==(const SecretText& text, std::string_view other) noexcept {
    return std::string_view(text) == other;
}

}  // namespace wg
