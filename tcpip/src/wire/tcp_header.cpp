#include "wire/tcp_header.hpp"

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"
#include "wire/ipv4.hpp"

namespace tcpip::wire {

namespace {
constexpr std::uint8_t kOptEnd = 0;
constexpr std::uint8_t kOptNop = 1;
constexpr std::uint8_t kOptMss = 2;
constexpr std::uint8_t kOptWindowScale = 3;
constexpr std::uint8_t kOptSackPermitted = 4;
constexpr std::uint8_t kOptTimestamps = 8;
}  // namespace

std::optional<TcpOptions> parse_tcp_options(std::span<const std::byte> o) {
    TcpOptions out;
    std::size_t i = 0;
    while (i < o.size()) {
        const std::uint8_t kind = load_u8(&o[i]);
        if (kind == kOptEnd) break;
        if (kind == kOptNop) {
            ++i;
            continue;
        }
        if (i + 1 >= o.size()) return std::nullopt;
        const std::size_t len = load_u8(&o[i + 1]);
        if (len < 2 || i + len > o.size()) return std::nullopt;
        const std::byte* body = &o[i + 2];
        switch (kind) {
            case kOptMss:
                if (len == 4) out.mss = load_be16(body);
                break;
            case kOptWindowScale:
                if (len == 3) out.window_scale = load_u8(body);
                break;
            case kOptSackPermitted:
                if (len == 2) out.sack_permitted = true;
                break;
            case kOptTimestamps:
                if (len == 10) out.timestamps = TcpTimestamps{load_be32(body), load_be32(body + 4)};
                break;
            default:
                break;
        }
        i += len;
    }
    return out;
}

std::optional<TcpSegment> TcpSegment::parse(std::span<const std::byte> bytes,
                                            const Ipv4Address& source,
                                            const Ipv4Address& destination) {
    if (bytes.size() < kTcpHeaderSize) return std::nullopt;
    const std::size_t header_length = static_cast<std::size_t>(load_u8(bytes.data() + 12) >> 4) * 4;
    if (header_length < kTcpHeaderSize || header_length > bytes.size()) return std::nullopt;
    if (transport_checksum(source, destination, kProtoTcp, bytes) != 0) return std::nullopt;
    auto options = parse_tcp_options(bytes.subspan(kTcpHeaderSize, header_length - kTcpHeaderSize));
    if (!options) return std::nullopt;
    return TcpSegment(bytes, header_length, *options);
}

std::uint16_t TcpSegment::source_port() const {
    return load_be16(bytes_.data());
}
std::uint16_t TcpSegment::destination_port() const {
    return load_be16(bytes_.data() + 2);
}
std::uint32_t TcpSegment::seq() const {
    return load_be32(bytes_.data() + 4);
}
std::uint32_t TcpSegment::ack() const {
    return load_be32(bytes_.data() + 8);
}
std::uint8_t TcpSegment::flags() const {
    return load_u8(bytes_.data() + 13) & 0x3f;
}
std::uint16_t TcpSegment::window() const {
    return load_be16(bytes_.data() + 14);
}

std::uint32_t TcpSegment::sequence_length() const {
    std::uint32_t n = static_cast<std::uint32_t>(payload().size());
    if (has(tcp_flags::syn)) ++n;
    if (has(tcp_flags::fin)) ++n;
    return n;
}

std::size_t syn_options_length(const SynOptions& o) {
    std::size_t n = 4;
    if (o.timestamps) n += 12;
    if (o.window_scale) n += 4;
    return n;
}

namespace {
std::byte* put_timestamps(std::byte* p, const TcpTimestamps& ts) {
    p[0] = std::byte{kOptNop};
    p[1] = std::byte{kOptNop};
    p[2] = std::byte{kOptTimestamps};
    p[3] = std::byte{10};
    store_be32(p + 4, ts.value);
    store_be32(p + 8, ts.echo_reply);
    return p + 12;
}
}  // namespace

std::size_t write_tcp_header(std::span<std::byte> out, const TcpHeaderFields& f,
                             const SynOptions* syn, const TcpTimestamps* timestamps) {
    std::byte* p = out.data();
    std::byte* o = p + kTcpHeaderSize;
    if (syn != nullptr) {
        o[0] = std::byte{kOptMss};
        o[1] = std::byte{4};
        store_be16(o + 2, syn->mss);
        o += 4;
        if (syn->timestamps) o = put_timestamps(o, *syn->timestamps);
        if (syn->window_scale) {
            o[0] = std::byte{kOptNop};
            o[1] = std::byte{kOptWindowScale};
            o[2] = std::byte{3};
            o[3] = std::byte{*syn->window_scale};
            o += 4;
        }
    } else if (timestamps != nullptr) {
        o = put_timestamps(o, *timestamps);
    }
    const std::size_t header_length = static_cast<std::size_t>(o - p);
    store_be16(p, f.source_port);
    store_be16(p + 2, f.destination_port);
    store_be32(p + 4, f.seq);
    store_be32(p + 8, f.ack);
    p[12] = static_cast<std::byte>((header_length / 4) << 4);
    p[13] = std::byte{f.flags};
    store_be16(p + 14, f.window);
    store_be16(p + 16, 0);
    store_be16(p + 18, 0);
    return header_length;
}

void finish_tcp_checksum(std::span<std::byte> segment, const Ipv4Address& source,
                         const Ipv4Address& destination) {
    store_be16(segment.data() + 16, transport_checksum(source, destination, kProtoTcp, segment));
}

void finish_tcp_checksum(std::span<std::byte> segment, std::size_t header_length,
                         const Checksum& payload, const Ipv4Address& source,
                         const Ipv4Address& destination) {
    Checksum c = pseudo_header_sum(source, destination, kProtoTcp, segment.size());
    c.add(segment.first(header_length));
    c.add(payload);
    store_be16(segment.data() + 16, c.finish());
}

}  // namespace tcpip::wire
