#include "wire/icmp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tcpip::wire {

std::optional<IcmpMessage> IcmpMessage::parse(std::span<const std::byte> bytes) {
    if (bytes.size() < kIcmpHeaderSize) return std::nullopt;
    if (internet_checksum(bytes) != 0) return std::nullopt;
    return IcmpMessage(bytes);
}

std::uint8_t IcmpMessage::type() const {
    return load_u8(bytes_.data());
}
std::uint8_t IcmpMessage::code() const {
    return load_u8(bytes_.data() + 1);
}

std::size_t build_echo_reply(std::span<std::byte> out, const Ipv4Packet& request,
                             const Ipv4Address& from) {
    const auto in = request.bytes();
    std::copy(in.begin(), in.end(), out.begin());
    std::byte* ip = out.data();
    const Ipv4Address to = request.source();
    std::copy_n(reinterpret_cast<const std::byte*>(from.bytes.data()), 4, ip + 12);
    std::copy_n(reinterpret_cast<const std::byte*>(to.bytes.data()), 4, ip + 16);
    ip[8] = std::byte{kDefaultTtl};
    store_be16(ip + 2, static_cast<std::uint16_t>(in.size()));
    store_be16(ip + 10, 0);
    store_be16(ip + 10, internet_checksum(out.first(request.header_length())));

    std::byte* icmp = ip + request.header_length();
    const std::uint16_t old_word = load_be16(icmp);
    icmp[0] = std::byte{kIcmpEchoReply};
    icmp[1] = std::byte{0};
    store_be16(icmp + 2, checksum_adjust(load_be16(icmp + 2), old_word, load_be16(icmp)));
    return in.size();
}

std::size_t build_protocol_unreachable(std::span<std::byte> out, const Ipv4Packet& offending,
                                       const Ipv4Address& from, std::uint16_t identification) {
    const std::size_t quoted = std::min(offending.total_length(),
                                        kIcmpErrorMaxDatagram - kIpv4HeaderSize - kIcmpHeaderSize);
    const std::size_t total = kIpv4HeaderSize + kIcmpHeaderSize + quoted;
    write_ipv4_header(out, from, offending.source(), kProtoIcmp, static_cast<std::uint16_t>(total),
                      identification);
    std::byte* icmp = out.data() + kIpv4HeaderSize;
    icmp[0] = std::byte{kIcmpDestinationUnreachable};
    icmp[1] = std::byte{kIcmpCodeProtocolUnreachable};
    store_be16(icmp + 2, 0);
    store_be32(icmp + 4, 0);
    std::copy_n(offending.bytes().begin(), quoted, icmp + kIcmpHeaderSize);
    store_be16(icmp + 2,
               internet_checksum(std::span<const std::byte>(icmp, kIcmpHeaderSize + quoted)));
    return total;
}

}  // namespace tcpip::wire
