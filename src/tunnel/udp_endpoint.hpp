#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/endereco_udp.hpp"
#include "wg/bind.hpp"

namespace quro {

/// The transport's record of a remote UDP address. Immutable once made; it
/// keeps no source address.
class UdpEndpoint final : public wg::Endpoint {
  public:
    explicit UdpEndpoint(EnderecoUdp endereco) : destino_(std::move(endereco)) {}

    const EnderecoUdp& destino() const { return destino_; }

    void clear_src() override {}
    /// Address bytes (4, or 16 then the zone's characters), then the port
    /// least significant byte first.
    std::vector<std::uint8_t> dst_to_bytes() const override;
    std::string dst_to_string() const override { return destino_.texto(); }
    std::string dst_ip() const override { return destino_.textoIp(); }
    std::string src_ip() const override { return {}; }
    std::string src_to_string() const override { return {}; }

  private:
    const EnderecoUdp destino_;
};

}  // namespace quro
