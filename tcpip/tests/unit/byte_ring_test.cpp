#include "byte_ring.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "page_mapping.hpp"

namespace tcpip {
namespace {

/// The byte a ring should hold at stream position `i`: a pattern that differs
/// from one position to the next over any ring's length.
std::byte at(std::size_t i) {
    return static_cast<std::byte>((i * 131 + i / 251) & 0xff);
}

std::vector<std::byte> pattern(std::size_t from, std::size_t n) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = at(from + i);
    return bytes;
}

/// Fills the ring's room through room() and commit(), continuing the
/// pattern from stream position `next`; returns the position after.
std::size_t fill(ByteRing& ring, std::size_t next) {
    const std::size_t n = ring.free();
    for (const auto piece : ring.room(n)) {
        for (std::byte& b : piece) b = at(next++);
    }
    ring.commit(n);
    return next;
}

/// Checks that the ring's committed bytes are the pattern from `first`, read
/// both with copy_out and through pieces().
void expect_holds(const ByteRing& ring, std::size_t first) {
    std::vector<std::byte> out(ring.size());
    ring.copy_out(0, out);
    EXPECT_EQ(out, pattern(first, ring.size()));
    std::vector<std::byte> joined;
    for (const auto piece : ring.pieces(ring.size()))
        joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ(joined, pattern(first, ring.size()));
}

/// Resident memory of this process in bytes, where the system shows it in
/// /proc; nullopt elsewhere.
std::optional<std::size_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    if (!(statm >> total >> resident)) return std::nullopt;
    return resident * 4096;
}

TEST(ByteRing, EverySizeWrapsAndGrowsKeepingItsBytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Heap rings on either side of the mapped size, mapped ones of a whole
    // number of pages and not, and the largest a connection grows to.
    for (const std::size_t capacity :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, ByteRing::kLeastMappedCapacity - 1,
          ByteRing::kLeastMappedCapacity, ByteRing::kMappedCapacity - 1, ByteRing::kMappedCapacity,
          ByteRing::kMappedCapacity + 4097, 4 * kMiB}) {
        SCOPED_TRACE(capacity);
        ByteRing ring(capacity);
        EXPECT_EQ(ring.capacity(), capacity);
        EXPECT_EQ(ring.mapped(), capacity >= ByteRing::kLeastMappedCapacity);

        // Half full, a third taken from the head, then filled round the end.
        const std::size_t half = capacity / 2 + 1;
        const auto first = pattern(0, half);
        ring.write_at(0, first);
        ring.commit(half);
        const std::size_t taken = capacity / 3;
        ring.consume(taken);
        std::size_t next = fill(ring, half);
        EXPECT_EQ(ring.size(), capacity);
        expect_holds(ring, taken);

        // Growth keeps every byte in order and adds room that wraps as well.
        const std::size_t bigger = 2 * capacity + 5;
        ring.grow(bigger);
        EXPECT_EQ(ring.capacity(), bigger);
        EXPECT_EQ(ring.mapped(), bigger >= ByteRing::kLeastMappedCapacity);
        expect_holds(ring, taken);
        ring.consume(capacity / 2);
        next = fill(ring, next);
        EXPECT_EQ(ring.size(), bigger);
        expect_holds(ring, taken + capacity / 2);
        EXPECT_EQ(next, taken + capacity / 2 + bigger);

        // A ring released to one byte, as an ended connection's are, works too.
        ring = ByteRing(1);
        EXPECT_FALSE(ring.mapped());
        EXPECT_EQ(fill(ring, 7), 8u);
        expect_holds(ring, 7);
    }
}

TEST(ByteRing, DroppedRingsGiveTheirMemoryBackAtOnce) {
    const auto start = resident_bytes();
    if (!start) GTEST_SKIP() << "no /proc/self/statm to read resident memory from";
    {
        // Where /proc shows some other process (a Windows build under Wine),
        // pages this one touches leave it unmoved.
        constexpr std::size_t kProbe = 8 * 1024 * 1024;
        std::byte* probe = map_pages(kProbe);
        ASSERT_NE(probe, nullptr);
        std::memset(probe, 1, kProbe);
        const std::size_t touched = resident_bytes().value_or(0);
        unmap_pages(probe, kProbe);
        if (touched < *start + kProbe / 2)
            GTEST_SKIP() << "/proc/self/statm does not follow this process";
    }
    // Connection-sized rings, each followed by a small long-lived block, as a
    // connection's own records follow its buffers: freed heap rings would
    // stay resident as holes between the blocks until the heap was trimmed.
    constexpr std::size_t kRings = 256;
    constexpr std::size_t kRingsBytes = kRings * ByteRing::kMappedCapacity;
    std::vector<std::unique_ptr<ByteRing>> rings;
    std::vector<std::unique_ptr<std::byte[]>> kept;
    const auto full = pattern(0, ByteRing::kMappedCapacity);
    for (std::size_t i = 0; i < kRings; ++i) {
        rings.push_back(std::make_unique<ByteRing>(ByteRing::kMappedCapacity));
        rings.back()->write_at(0, full);
        kept.push_back(std::make_unique<std::byte[]>(256));
    }
    const std::size_t loaded = resident_bytes().value_or(0);

    // Heap rings would leave the resident size where it is, whether they had
    // grown it or reused heap memory already resident.
    rings.clear();
    const std::size_t after = resident_bytes().value_or(0);
    EXPECT_GE(static_cast<double>(loaded) - static_cast<double>(after),
              static_cast<double>(kRingsBytes) * 3 / 4)
        << "resident bytes: " << *start << " at the start, " << loaded << " with the rings, "
        << after << " after dropping them";
}

}  // namespace
}  // namespace tcpip
