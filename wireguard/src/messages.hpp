#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wg {

/// The four message kinds; the first byte of every datagram.
enum class MessageType : std::uint8_t {
    initiation = 1,
    response = 2,
    cookie_reply = 3,
    transport = 4,
};

/// Byte offsets of the fields of each message. Integers are little-endian;
/// bytes 1..3 of every message are reserved (zero).
struct InitiationLayout {
    static constexpr std::size_t sender = 4;
    static constexpr std::size_t ephemeral = 8;
    static constexpr std::size_t encrypted_static = 40;     // 32 + 16
    static constexpr std::size_t encrypted_timestamp = 88;  // 12 + 16
    static constexpr std::size_t mac1 = 116;
    static constexpr std::size_t mac2 = 132;
    static constexpr std::size_t size = 148;
};

struct ResponseLayout {
    static constexpr std::size_t sender = 4;
    static constexpr std::size_t receiver = 8;
    static constexpr std::size_t ephemeral = 12;
    static constexpr std::size_t encrypted_nothing = 44;  // 0 + 16
    static constexpr std::size_t mac1 = 60;
    static constexpr std::size_t mac2 = 76;
    static constexpr std::size_t size = 92;
};

struct CookieReplyLayout {
    static constexpr std::size_t receiver = 4;
    static constexpr std::size_t nonce = 8;              // 24 bytes
    static constexpr std::size_t encrypted_cookie = 32;  // 16 + 16
    static constexpr std::size_t size = 64;
};

struct TransportLayout {
    static constexpr std::size_t receiver = 4;
    static constexpr std::size_t counter = 8;
    static constexpr std::size_t payload = 16;  // ciphertext then 16-byte tag
    static constexpr std::size_t header_size = 16;
    static constexpr std::size_t min_size = 32;  // header + tag of an empty packet
};

inline constexpr std::size_t kMacFieldSize = 16;

inline std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return v;
}

inline std::uint64_t load_le64(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return v;
}

inline void store_le32(std::span<std::uint8_t> bytes, std::size_t offset,
                       std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_le64(std::span<std::uint8_t> bytes, std::size_t offset,
                       std::uint64_t v) noexcept {
    for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// Writes the type byte and zeroes the reserved bytes.
inline void write_message_header(std::span<std::uint8_t> bytes, MessageType type) noexcept {
    bytes[0] = static_cast<std::uint8_t>(type);
    bytes[1] = bytes[2] = bytes[3] = 0;
}

/// The message's type if its header is well formed (known type, reserved
/// bytes zero) and its size is right for that type: exact for types 1-3, at
/// least 32 for transport data. Anything else is not a message.
inline std::optional<MessageType> classify_message(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 4 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) return std::nullopt;
    switch (bytes[0]) {
        case 1:
            if (bytes.size() == InitiationLayout::size) return MessageType::initiation;
            break;
        case 2:
            if (bytes.size() == ResponseLayout::size) return MessageType::response;
            break;
        case 3:
            if (bytes.size() == CookieReplyLayout::size) return MessageType::cookie_reply;
            break;
        case 4:
            if (bytes.size() >= TransportLayout::min_size) return MessageType::transport;
            break;
        default:
            break;
    }
    return std::nullopt;
}

/// Writes a transport header: type 4, reserved, receiver index, counter.
inline void write_transport_header(std::span<std::uint8_t> bytes, std::uint32_t receiver,
                                   std::uint64_t counter) noexcept {
    write_message_header(bytes, MessageType::transport);
    store_le32(bytes, TransportLayout::receiver, receiver);
    store_le64(bytes, TransportLayout::counter, counter);
}

}  // namespace wg
