// The status text carries the private key: every buffer it used must be
// wiped before it goes back to the allocator. This test binary replaces the
// global allocation functions so each block given back can be searched for
// any run of 12 of the key's digits. Each block is handed out zeroed, so what
// a freed block holds was written while it was in use, never left by whatever
// used its memory before.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "device_harness.hpp"

namespace {

struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) BlockHeader {
    std::size_t size;
};

/// A run of the key's digits this short in a freed block is already a leak.
constexpr std::size_t kPiece = 12;

std::atomic<const std::string*> watched{nullptr};
std::atomic<int> released_with_secret{0};

bool holds_piece_of(std::string_view bytes, std::string_view secret) {
    for (std::size_t i = 0; i + kPiece <= secret.size(); i += kPiece / 2) {
        if (bytes.find(secret.substr(i, kPiece)) != std::string_view::npos) return true;
    }
    return false;
}

void* allocate_block(std::size_t size) {
    void* raw = std::malloc(size + sizeof(BlockHeader));
    if (raw == nullptr) throw std::bad_alloc();
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    std::memset(header + 1, 0, size);
    return header + 1;
}

void release_block(void* block) noexcept {
    if (block == nullptr) return;
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (const std::string* secret = watched.load()) {
        const std::string_view bytes(static_cast<const char*>(block), header->size);
        if (holds_piece_of(bytes, *secret)) ++released_with_secret;
    }
    std::free(header);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate_block(size);
}
void* operator new[](std::size_t size) {
    return allocate_block(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate_block(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept {
    release_block(block);
}
void operator delete[](void* block) noexcept {
    release_block(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release_block(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release_block(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release_block(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release_block(block);
}

namespace wg::testing {
namespace {

constexpr std::size_t kStackArea = 64 * 1024;

/// The stack bytes the last scrub zeroed; a search looks at no others.
std::uintptr_t scrubbed_low = 0;
std::uintptr_t scrubbed_high = 0;

/// Keeps the compiler from leaving out stores nobody reads.
void touch(const void* bytes) {
    asm volatile("" : : "r"(bytes) : "memory");
}

/// Zeroes the stack below the caller. Another function's frame may start a
/// few bytes higher or lower, so a search covers only what this zeroed.
[[gnu::noinline]] void scrub_stack_below() {
    std::array<char, kStackArea> area;
    secure_zero(area.data(), area.size());
    touch(area.data());
    scrubbed_low = reinterpret_cast<std::uintptr_t>(area.data());
    scrubbed_high = scrubbed_low + area.size();
}

/// Whether the stack below the caller still holds `needle`, left there since
/// the last scrub by calls that have returned.
[[gnu::noinline]] bool stack_below_holds(std::string_view needle) {
    std::array<char, kStackArea> area;
    touch(area.data());  // from here on the compiler takes the bytes as written
    const auto low = std::max(reinterpret_cast<std::uintptr_t>(area.data()), scrubbed_low);
    const auto high =
        std::min(reinterpret_cast<std::uintptr_t>(area.data()) + area.size(), scrubbed_high);
    if (low >= high) return false;
    const std::string_view searched(
        area.data() + (low - reinterpret_cast<std::uintptr_t>(area.data())), high - low);
    return searched.find(needle) != std::string_view::npos;
}

/// A text that starts inside the object and then grows: the bytes of its
/// inline buffer past the word the heap capacity overwrites stay behind.
[[gnu::noinline]] void grow_out_of_inline_buffer(std::string_view hex) {
    SecretText text;
    text.append("private_key=");
    text.append(hex.substr(0, 3));
    text.append(hex.substr(3));
    touch(text.data());
}

TEST(StatusText, ReleasesNoCopyOfThePrivateKey) {
    auto net = std::make_shared<MemoryNetwork>();
    Node node(net);
    const KeyPairText gateway = make_keys();
    ASSERT_TRUE(node.device
                    ->ipc_set("private_key=" + node.keys.private_hex +
                              "\npublic_key=" + gateway.public_hex + "\nallowed_ip=10.0.0.0/24\n")
                    .has_value());

    // The mechanism itself: a plain text holding part of the key is seen
    // when dropped.
    watched = &node.keys.private_hex;
    {
        std::string plain(node.keys.private_hex.substr(30, kPiece + 6));
        touch(plain.data());
    }
    watched = nullptr;
    ASSERT_EQ(released_with_secret.exchange(0), 1);

    watched = &node.keys.private_hex;
    for (int round = 0; round < 3; ++round) {
        auto status = node.device->ipc_get();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(std::string_view(*status).find(node.keys.private_hex), std::string_view::npos);
    }
    watched = nullptr;
    EXPECT_EQ(released_with_secret.load(), 0);
}

TEST(StatusText, LeavesNoDigitsOfThePrivateKeyInItsInlineBuffer) {
    auto net = std::make_shared<MemoryNetwork>();
    Node node(net);
    const KeyPairText gateway = make_keys();
    std::string config;
    config.reserve(256);
    config.append("private_key=").append(node.keys.private_hex);
    config.append("\npublic_key=").append(gateway.public_hex).append("\n");
    ASSERT_TRUE(node.device->ipc_set(config).has_value());
    secure_zero(config.data(), config.size());
    const std::string residue = "key=" + node.keys.private_hex.substr(0, 3);
    // The first call of each library function goes through the dynamic
    // linker, which saves every vector register on the stack, and those may
    // still hold bytes of the configuration text parsed above. A first status
    // text is taken before any scrub, so that what is searched below is what
    // the calls after the scrub leave.
    ASSERT_TRUE(node.device->ipc_get().has_value());

    // The mechanism itself: a text grown out of its inline buffer is seen.
    scrub_stack_below();
    grow_out_of_inline_buffer(node.keys.private_hex);
    if (!stack_below_holds(residue)) {
        GTEST_SKIP() << "this build lays out the stack so that the residue cannot be seen";
    }

    scrub_stack_below();
    auto status = node.device->ipc_get();
    EXPECT_FALSE(stack_below_holds(residue));
    ASSERT_TRUE(status.has_value());
}

}  // namespace
}  // namespace wg::testing
