// Applying configuration text: "key=value" lines, the device's keys first,
// then a section per peer opened by its public_key line.
#include "configuration.hpp"
#include "ip_prefix.hpp"
#include "uapi_text.hpp"

namespace wg {

struct Configuration::PeerSection {
    bool open = false;
    bool skip = false;  ///< our own key, a removed peer, or update_only of an unknown one
    bool created = false;
    bool keepalive_turned_on = false;
    std::shared_ptr<Peer> peer;
};

namespace {

IpcError invalid(std::string description) {
    return {IpcCode::invalid, std::move(description)};
}

}  // namespace

Configuration::Configuration(PeerTable& peers, LocalIdentity& identity, Bind& bind, Sender& sender,
                             PeerSessions& sessions, const Logger& log, DeviceControl& device)
    : peers_(peers),
      identity_(identity),
      bind_(bind),
      sender_(sender),
      sessions_(sessions),
      log_(log),
      device_(device) {}

std::expected<void, Error> Configuration::apply(std::string_view config) {
    PeerSection section;
    std::expected<void, IpcError> result;
    std::size_t pos = 0;
    while (result && pos < config.size()) {
        std::size_t end = config.find('\n', pos);
        if (end == std::string_view::npos) end = config.size();
        std::string_view line = config.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() > kMaxUapiLine) {
            result =
                std::unexpected(IpcError{IpcCode::io, "failed to read input: line longer than " +
                                                          std::to_string(kMaxUapiLine) + " bytes"});
            break;
        }
        if (line.empty()) break;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            result = std::unexpected(invalid("failed to parse line \"" + std::string(line) + "\""));
            break;
        }
        result = apply_line(line.substr(0, eq), line.substr(eq + 1), section);
    }
    if (result) result = finish_peer_section(section);
    if (!result) {
        log_.error(result.error().text());
        return std::unexpected(result.error().to_error());
    }
    return {};
}

std::expected<void, IpcError> Configuration::apply_line(std::string_view key,
                                                        std::string_view value,
                                                        PeerSection& section) {
    if (key == "public_key") return open_peer_section(value, section);
    if (!section.open) return apply_device_key(key, value);
    if (section.skip) return {};
    if (key == "update_only" || key == "remove") return apply_removal_key(key, value, section);
    if (key == "replace_allowed_ips" || key == "allowed_ip")
        return apply_allowed_ip_key(key, value, *section.peer);
    return apply_peer_setting(key, value, section);
}

std::expected<void, IpcError> Configuration::open_peer_section(std::string_view value,
                                                               PeerSection& section) {
    if (auto finished = finish_peer_section(section); !finished) return finished;
    auto public_key = parse_key_hex(value);
    if (!public_key)
        return std::unexpected(invalid("failed to get peer by public key: " + public_key.error()));
    section.open = true;
    std::shared_lock identity_lock(identity_.mu);
    if (identity_.present && identity_.keys.public_key == *public_key) {
        section.skip = true;  // our own key: no peer
        return {};
    }
    section.peer = peers_.find(*public_key);
    if (!section.peer) {
        section.peer = device_.make_peer(*public_key, identity_.keys);
        section.created = true;
        peers_.add(*public_key, section.peer);
        log_.verbose(section.peer->name + " - UAPI: Created");
    }
    return {};
}

std::expected<void, IpcError> Configuration::apply_device_key(std::string_view key,
                                                              std::string_view value) {
    if (key == "private_key") return set_private_key(value);
    if (key == "listen_port") {
        auto port = parse_decimal(value, 65535);
        if (!port) return std::unexpected(invalid("failed to parse listen_port: " + port.error()));
        return set_listen_port(static_cast<std::uint16_t>(*port));
    }
    if (key == "fwmark") {
        auto mark = parse_decimal(value, 0xffffffffu);
        if (!mark) return std::unexpected(invalid("invalid fwmark: " + mark.error()));
        return set_fwmark(static_cast<std::uint32_t>(*mark));
    }
    if (key == "replace_peers") {
        auto flag = parse_flag(value);
        if (!flag) return std::unexpected(invalid("failed to set replace_peers: " + flag.error()));
        if (*flag) remove_all_peers();
        return {};
    }
    return std::unexpected(invalid("invalid UAPI device key: " + std::string(key)));
}

std::expected<void, IpcError> Configuration::apply_removal_key(std::string_view key,
                                                               std::string_view value,
                                                               PeerSection& section) {
    auto flag = parse_flag(value);
    if (!flag)
        return std::unexpected(invalid("failed to set " + std::string(key) + ": " + flag.error()));
    if (!*flag) return {};
    if (key == "update_only") {
        if (!section.created) return {};  // it existed: the section updates it
    } else {
        log_.verbose(section.peer->name + " - UAPI: Removing");
    }
    remove_peer(section.peer->public_key);
    section.peer.reset();
    section.skip = true;
    return {};
}

std::expected<void, IpcError> Configuration::apply_allowed_ip_key(std::string_view key,
                                                                  std::string_view value,
                                                                  Peer& peer) {
    if (key == "replace_allowed_ips") {
        auto flag = parse_flag(value);
        if (!flag) return std::unexpected(invalid("failed to replace allowedips: " + flag.error()));
        if (*flag) {
            log_.verbose(peer.name + " - UAPI: Removing all allowedips");
            std::unique_lock lock(peers_.mu);
            peers_.allowed_ips.remove_all(&peer);
        }
        return {};
    }
    auto prefix = IpPrefix::parse(value);
    if (!prefix)
        return std::unexpected(
            invalid("failed to set allowed ip: invalid prefix \"" + std::string(value) + "\""));
    log_.verbose(peer.name + " - UAPI: Adding allowedip");
    std::unique_lock lock(peers_.mu);
    peers_.allowed_ips.insert(prefix->masked(), &peer);
    return {};
}

std::expected<void, IpcError> Configuration::apply_peer_setting(std::string_view key,
                                                                std::string_view value,
                                                                PeerSection& section) {
    Peer& peer = *section.peer;
    if (key == "preshared_key") {
        auto psk = parse_key_hex(value);
        if (!psk) return std::unexpected(invalid("failed to set preshared key: " + psk.error()));
        log_.verbose(peer.name + " - UAPI: Updating preshared key");
        peer.preshared_key = PresharedKey(std::span<const std::uint8_t, 32>(*psk));
        peer.handshake.set_preshared_key(peer.preshared_key);
        return {};
    }
    if (key == "endpoint") {
        auto endpoint = bind_.parse_endpoint(value);
        if (!endpoint)
            return std::unexpected(invalid("failed to set endpoint " + std::string(value) + ": " +
                                           endpoint.error().text));
        log_.verbose(peer.name + " - UAPI: Updating endpoint");
        peer.set_endpoint(std::move(*endpoint));
        return {};
    }
    if (key == "persistent_keepalive_interval") {
        auto interval = parse_decimal(value, 65535);
        if (!interval)
            return std::unexpected(
                invalid("failed to set persistent keepalive interval: " + interval.error()));
        log_.verbose(peer.name + " - UAPI: Updating persistent keepalive interval");
        std::uint16_t old =
            peer.persistent_keepalive.exchange(static_cast<std::uint16_t>(*interval));
        if (old == 0 && *interval != 0) section.keepalive_turned_on = true;
        return {};
    }
    if (key == "protocol_version") {
        if (value != "1")
            return std::unexpected(
                IpcError{IpcCode::protocol, "invalid protocol version: " + std::string(value)});
        return {};
    }
    return std::unexpected(invalid("invalid UAPI peer key: " + std::string(key)));
}

std::expected<void, IpcError> Configuration::finish_peer_section(PeerSection& section) {
    PeerSection done = std::exchange(section, {});
    if (!done.peer || done.skip || !device_.is_up()) return {};
    sessions_.start(*done.peer);
    if (done.keepalive_turned_on) sender_.send_keepalive(*done.peer);
    return {};
}

std::expected<void, IpcError> Configuration::set_private_key(std::string_view value) {
    auto bytes = parse_key_hex(value);
    if (!bytes) return std::unexpected(invalid("failed to set private_key: " + bytes.error()));
    PrivateKey key{std::span<const std::uint8_t, 32>(*bytes)};
    log_.verbose("UAPI: Updating private key");

    std::unique_lock identity_lock(identity_.mu);
    if (key.is_zero()) {
        identity_.keys = StaticIdentity{};
        identity_.present = false;
    } else {
        auto identity = StaticIdentity::from_private(key);
        if (!identity) return std::unexpected(invalid("failed to set private_key: invalid key"));
        if (identity_.present && identity->public_key == identity_.keys.public_key) return {};
        identity_.keys = std::move(*identity);
        identity_.present = true;
    }
    identity_.cookie_checker.set_local(identity_.keys.public_key);

    for (auto& peer : peers_.snapshot()) {
        if (identity_.present && peer->public_key == identity_.keys.public_key) {
            remove_peer(peer->public_key);  // a peer with our own key cannot exist
            continue;
        }
        peer->handshake.set_local(identity_.keys);
        sessions_.zero_keys(*peer);
    }
    return {};
}

std::expected<void, IpcError> Configuration::set_listen_port(std::uint16_t port) {
    listen_port_ = port;
    if (!device_.is_up()) return {};
    if (auto bound = device_.rebind(); !bound)
        return std::unexpected(
            IpcError{IpcCode::address_in_use, "failed to set listen_port: " + bound.error().text});
    return {};
}

std::expected<void, IpcError> Configuration::set_fwmark(std::uint32_t mark) {
    fwmark_ = mark;
    if (!device_.is_up()) return {};
    if (auto marked = bind_.set_mark(fwmark_); !marked)
        return std::unexpected(invalid("failed to update fwmark: " + marked.error().text));
    return {};
}

void Configuration::remove_peer(const PublicKey& key) {
    if (auto peer = peers_.remove(key)) sessions_.retire(*peer);
}

void Configuration::remove_all_peers() {
    for (auto& [key, peer] : peers_.remove_all()) sessions_.retire(*peer);
}

}  // namespace wg
