#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wg/bind.hpp"

namespace wg {

/// A thread's fixed set of packet buffers for one batch, allocated once.
struct PacketBatch {
    PacketBatch(std::size_t count, std::size_t buffer_size, std::size_t offered_size)
        : storage(count * buffer_size), sizes(count), endpoints(count) {
        spans.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            spans.emplace_back(reinterpret_cast<std::byte*>(storage.data() + i * buffer_size),
                               offered_size);
        buffer_size_ = buffer_size;
    }

    std::size_t count() const { return spans.size(); }
    /// The whole of buffer i, past what is offered to the device.
    std::span<std::uint8_t> buffer(std::size_t i) {
        return {storage.data() + i * buffer_size_, buffer_size_};
    }

    std::vector<std::uint8_t> storage;
    std::vector<std::span<std::byte>> spans;  ///< what reads fill
    std::vector<std::size_t> sizes;
    std::vector<std::shared_ptr<Endpoint>> endpoints;

  private:
    std::size_t buffer_size_ = 0;
};

}  // namespace wg
