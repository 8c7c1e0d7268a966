// The engine's configuration text: any text applied to a device with an
// in-memory packet device and transport. The device lives across inputs;
// each input ends by removing the peers it may have added.
#include <cstdint>
#include <memory>
#include <string_view>

#include "memory_net.hpp"
#include "wg/device.hpp"

namespace {

wg::Device& device() {
    static auto network = std::make_shared<wg::testing::MemoryNetwork>();
    static std::unique_ptr<wg::Device> shared =
        wg::Device::create(std::make_shared<wg::testing::MemoryTun>(),
                           std::make_shared<wg::testing::MemoryBind>(network),
                           wg::Logger(wg::LogLevel::error, "[fuzz] ", [](std::string_view) {}));
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wg::Device& engine = device();
    (void)engine.ipc_set(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)engine.ipc_get();
    (void)engine.ipc_set("replace_peers=true\n");
    return 0;
}
