#include <memory>

#include "wg/tun.hpp"

namespace wg {

namespace {

/// Writes straight through to the device, holding nothing back.
class WriteThrough final : public TunWriter {
  public:
    explicit WriteThrough(TunDevice& device) : device_(device) {}
    std::expected<std::size_t, Error> write(std::span<const std::span<const std::byte>> packets,
                                            std::size_t offset) override {
        return device_.write(packets, offset);
    }
    std::expected<void, Error> flush() override { return {}; }

  private:
    TunDevice& device_;
};

}  // namespace

std::unique_ptr<TunWriter> TunDevice::open_writer() {
    return std::make_unique<WriteThrough>(*this);
}

}  // namespace wg
