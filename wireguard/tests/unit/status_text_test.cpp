// The status text carries the private key: every buffer it used must be
// wiped before it goes back to the allocator. This test binary replaces the
// global allocation functions so each block given back can be searched for
// the key's digits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "device_harness.hpp"

namespace {

struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) BlockHeader {
    std::size_t size;
};

std::atomic<const std::string*> watched{nullptr};
std::atomic<int> released_with_secret{0};

void* allocate_block(std::size_t size) {
    void* raw = std::malloc(size + sizeof(BlockHeader));
    if (raw == nullptr) throw std::bad_alloc();
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    return header + 1;
}

void release_block(void* block) noexcept {
    if (block == nullptr) return;
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (const std::string* secret = watched.load()) {
        const std::string_view bytes(static_cast<const char*>(block), header->size);
        if (bytes.find(*secret) != std::string_view::npos) ++released_with_secret;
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

TEST(StatusText, ReleasesNoCopyOfThePrivateKey) {
    auto net = std::make_shared<MemoryNetwork>();
    Node node(net);
    const KeyPairText gateway = make_keys();
    ASSERT_TRUE(node.device
                    ->ipc_set("private_key=" + node.keys.private_hex +
                              "\npublic_key=" + gateway.public_hex + "\nallowed_ip=10.0.0.0/24\n")
                    .has_value());

    // The mechanism itself: a plain text holding the key is seen when dropped.
    watched = &node.keys.private_hex;
    { std::string plain = "private_key=" + node.keys.private_hex; }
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

}  // namespace
}  // namespace wg::testing
