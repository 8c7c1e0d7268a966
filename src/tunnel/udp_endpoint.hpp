#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/udp_address.hpp"
#include "wg/bind.hpp"

namespace quro {

/// The transport's record of a remote UDP address. Immutable once made; it
/// keeps no source address.
class UdpEndpoint final : public wg::Endpoint {
  public:
    explicit UdpEndpoint(UdpAddress dst) : dst_(std::move(dst)) {}

    const UdpAddress& dst() const { return dst_; }

    void clear_src() override {}
    /// Address bytes (4, or 16 then the zone's characters), then the port
    /// least significant byte first.
    std::vector<std::uint8_t> dst_to_bytes() const override;
    std::string dst_to_string() const override { return dst_.to_string(); }
    std::string dst_ip() const override { return dst_.ip_text(); }
    std::string src_ip() const override { return {}; }
    std::string src_to_string() const override { return {}; }

  private:
    const UdpAddress dst_;
};

}  // namespace quro
