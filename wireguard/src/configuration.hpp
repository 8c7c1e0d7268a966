#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "ipc_error.hpp"
#include "local_identity.hpp"
#include "noise.hpp"
#include "peer.hpp"
#include "peer_sessions.hpp"
#include "peer_table.hpp"
#include "sender.hpp"
#include "wg/bind.hpp"
#include "wg/error.hpp"
#include "wg/logger.hpp"
#include "wg/secret_text.hpp"

namespace wg {

/// What configuration needs of the device that runs it. Called only from
/// Configuration::apply, so with the configuration and state locks held.
class DeviceControl {
  public:
    virtual bool is_up() const = 0;
    /// Reopens the transport on the configured port and mark.
    virtual std::expected<void, Error> rebind() = 0;
    virtual std::shared_ptr<Peer> make_peer(const PublicKey& key, const StaticIdentity& local) = 0;

  protected:
    ~DeviceControl() = default;
};

/// Configuration text in and status text out ("key=value" lines): the
/// device's keys first, then a section per peer opened by its public_key.
///
/// Owns the configured listen port and firewall mark (written under the
/// configuration and state locks). Borrows the peer table (adds, removes,
/// allowed prefixes), the identity (written), the bind (endpoints, the
/// mark), the sender (a keepalive turned on), the sessions (peers started,
/// stopped, keys dropped), the logger, and the device's control.
class Configuration {
  public:
    Configuration(PeerTable& peers, LocalIdentity& identity, Bind& bind, Sender& sender,
                  PeerSessions& sessions, const Logger& log, DeviceControl& device);

    /// Applies configuration text; the caller holds the configuration and
    /// state locks. A failure is logged and comes back as an IPC error.
    std::expected<void, Error> apply(std::string_view config);
    /// The status text, `listen_port` being the port to report; the caller
    /// holds the configuration lock.
    SecretText status(std::uint16_t listen_port) const;

    std::uint16_t listen_port() const { return listen_port_; }
    std::uint32_t fwmark() const { return fwmark_; }

  private:
    struct PeerSection;
    /// One "key=value" line: public_key opens a peer section; any other key
    /// sets the device before the first section, and the section's peer after.
    std::expected<void, IpcError> apply_line(std::string_view key, std::string_view value,
                                             PeerSection& section);
    /// public_key: finishes the section before and opens one for that peer, made if new.
    std::expected<void, IpcError> open_peer_section(std::string_view value, PeerSection& section);
    /// Closes the section: starts its peer if the device is up, with a
    /// keepalive if the section turned keepalives on.
    std::expected<void, IpcError> finish_peer_section(PeerSection& section);
    /// private_key, listen_port, fwmark, replace_peers.
    std::expected<void, IpcError> apply_device_key(std::string_view key, std::string_view value);
    std::expected<void, IpcError> set_private_key(std::string_view value);
    std::expected<void, IpcError> set_listen_port(std::uint16_t port);
    std::expected<void, IpcError> set_fwmark(std::uint32_t mark);
    /// update_only and remove: either may drop the section's peer.
    std::expected<void, IpcError> apply_removal_key(std::string_view key, std::string_view value,
                                                    PeerSection& section);
    /// replace_allowed_ips and allowed_ip.
    std::expected<void, IpcError> apply_allowed_ip_key(std::string_view key, std::string_view value,
                                                       Peer& peer);
    /// preshared_key, endpoint, persistent_keepalive_interval, protocol_version.
    std::expected<void, IpcError> apply_peer_setting(std::string_view key, std::string_view value,
                                                     PeerSection& section);
    void remove_peer(const PublicKey& key);
    void remove_all_peers();

    PeerTable& peers_;
    LocalIdentity& identity_;
    Bind& bind_;
    Sender& sender_;
    PeerSessions& sessions_;
    const Logger& log_;
    DeviceControl& device_;

    std::uint16_t listen_port_ = 0;
    std::uint32_t fwmark_ = 0;
};

}  // namespace wg
