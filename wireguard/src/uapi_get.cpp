// The status text: the device's keys, then a section per peer.
#include "configuration.hpp"
#include "uapi_text.hpp"

namespace wg {

namespace {

/// The device's lines and a peer's with a few allowed IPs fit.
constexpr std::size_t kStatusTextRoom = 1024;

/// Appends "key=<hex>\n" digit by digit, so the key never sits in a
/// temporary text of its own.
void append_hex_line(SecretText& out, std::string_view key, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.append(key).append("=");
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    out.push_back('\n');
}

}  // namespace

SecretText Configuration::status(std::uint16_t listen_port) const {
    // Room is taken before the first byte goes in: a text short enough would
    // live inside the object, where the key's first digits would stay behind
    // once it grows. Later growth goes through the wiping allocator.
    SecretText out;
    out.reserve(kStatusTextRoom);
    {
        std::shared_lock identity_lock(identity_.mu);
        if (identity_.present)
            append_hex_line(out, "private_key", identity_.keys.private_key.view());
    }
    out += "listen_port=" + std::to_string(listen_port) + "\n";
    if (fwmark_ != 0) out += "fwmark=" + std::to_string(fwmark_) + "\n";
    std::shared_lock lock(peers_.mu);
    for (const auto& [key, peer] : peers_.by_key) {
        out += "public_key=" + to_hex(peer->public_key) + "\n";
        append_hex_line(out, "preshared_key", peer->preshared_key.view());
        out += "protocol_version=1\n";
        if (auto endpoint = peer->endpoint()) out += "endpoint=" + endpoint->dst_to_string() + "\n";
        std::int64_t handshake_ns = peer->last_handshake_ns.load();
        out += "last_handshake_time_sec=" + std::to_string(handshake_ns / 1'000'000'000) + "\n";
        out += "last_handshake_time_nsec=" + std::to_string(handshake_ns % 1'000'000'000) + "\n";
        out += "tx_bytes=" + std::to_string(peer->tx_bytes.load()) + "\n";
        out += "rx_bytes=" + std::to_string(peer->rx_bytes.load()) + "\n";
        out +=
            "persistent_keepalive_interval=" + std::to_string(peer->persistent_keepalive.load()) +
            "\n";
        for (const IpPrefix& prefix : peers_.allowed_ips.prefixes_of(peer.get()))
            out += "allowed_ip=" + prefix.to_string() + "\n";
    }
    return out;
}

}  // namespace wg
