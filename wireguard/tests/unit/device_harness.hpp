#pragma once
// Devices wired to in-memory packet devices and transports, with keys and
// packet helpers, for the engine's device tests.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "memory_net.hpp"
#include "secret.hpp"
#include "uapi_text.hpp"
#include "wg/device.hpp"
#include "x25519.hpp"

namespace wg::testing {

struct KeyPairText {
    std::string private_hex;
    std::string public_hex;
    PublicKey public_key{};
};

inline KeyPairText make_keys() {
    auto private_key = generate_private_key();
    EXPECT_TRUE(private_key.has_value());
    auto public_key = public_key_of(*private_key);
    EXPECT_TRUE(public_key.has_value());
    return {to_hex(private_key->view()), to_hex(*public_key), *public_key};
}

/// One engine over a MemoryTun and a MemoryBind, logging at debug level, on
/// `clock` (the monotonic clock if none).
struct Node {
    explicit Node(std::shared_ptr<MemoryNetwork> net, std::shared_ptr<Bind> custom_bind = nullptr,
                  std::shared_ptr<EngineClock> clock = nullptr)
        : tun(std::make_shared<MemoryTun>()),
          bind(std::make_shared<MemoryBind>(net)),
          keys(make_keys()) {
        device = Device::create(tun, custom_bind ? custom_bind : bind,
                                Logger(LogLevel::verbose, "[test] ", log.sink()), std::move(clock));
    }
    ~Node() {
        if (device) device->close();
    }

    std::string status() {
        auto text = device->ipc_get();
        EXPECT_TRUE(text.has_value());
        return text ? std::string(*text) : std::string();
    }
    /// The value of the first "key=" line in the status text ("" if none).
    std::string status_value(const std::string& key) {
        std::string text = status();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
            start = end + 1;
        }
        return "";
    }

    std::shared_ptr<MemoryTun> tun;
    std::shared_ptr<MemoryBind> bind;
    LogCapture log;
    KeyPairText keys;
    std::unique_ptr<Device> device;
};

/// An IPv4 packet (UDP protocol number, checksums not filled) carrying `payload`.
inline Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                         std::string_view payload) {
    Bytes p(20 + payload.size());
    std::size_t total = p.size();
    p[0] = std::byte{0x45};
    p[2] = static_cast<std::byte>(total >> 8);
    p[3] = static_cast<std::byte>(total & 0xff);
    p[8] = std::byte{64};
    p[9] = std::byte{17};
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::byte>(src[i]);
        p[16 + i] = static_cast<std::byte>(dst[i]);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) p[20 + i] = static_cast<std::byte>(payload[i]);
    return p;
}

/// Waits (bounded) until `done` holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/// Waits (bounded) until an engine on `clock` has set a deadline before
/// `before`, and returns it (nullopt if none came).
inline std::optional<TimePoint> deadline_before(ManualClock& clock, TimePoint before) {
    std::optional<TimePoint> due;
    eventually([&] {
        due = clock.next_deadline();
        return due && *due < before;
    });
    if (due && *due >= before) due.reset();
    return due;
}

}  // namespace wg::testing
