// The datagram socket's parts both systems share: admission, the send loop
// with its offload policy, closing in order, and the error texts the
// transport's callers rely on. Each system's file holds only its own calls.
#include "tunnel/socket_datagram.hpp"

#include <algorithm>
#include <array>

namespace quro {

/// Marks one call inside the socket; refused once the socket is closed. It
/// lets close wait until no call is inside before releasing the socket.
class DatagramSocket::Use {
  public:
    explicit Use(DatagramSocket& socket) : socket_(socket) {
        admitted_ = (socket_.state_.fetch_add(1, std::memory_order_acquire) & kClosedBit) == 0;
        if (!admitted_) leave();
    }
    ~Use() {
        if (admitted_) leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool admitted() const { return admitted_; }

  private:
    void leave() {
        const auto before = socket_.state_.fetch_sub(1, std::memory_order_release);
        if (before == (kClosedBit | 1)) socket_.state_.notify_all();
    }

    DatagramSocket& socket_;
    bool admitted_ = false;
};

DatagramSocket::DatagramSocket(Key, os::SocketHandle fd, os::WakeEvent wake, std::uint16_t port,
                               bool gso, std::size_t coalesce_bytes)
    : fd_(fd),
      wake_(wake),
      port_(port),
      offload_(gso),
      coalesced_(coalesce_bytes == 0 ? nullptr
                                     : std::make_unique<CoalescedReceive>(coalesce_bytes)) {}

DatagramSocket::~DatagramSocket() {
    (void)close();
}

std::string DatagramSocket::local_text() const {
    return "0.0.0.0:" + std::to_string(port_);
}

wg::Error DatagramSocket::send_error(int code, const UdpAddress& to) const {
    return wg::Error::other("write udp " + local_text() + "->" + to.to_string() + ": " +
                            error_text(code));
}

wg::Error DatagramSocket::send_closed_error(const UdpAddress& to) const {
    return wg::Error::closed("write udp " + local_text() + "->" + to.to_string() +
                             ": use of closed network connection");
}

wg::Error DatagramSocket::receive_error(int code) const {
    return wg::Error{receive_error_kind(code),
                     "read udp " + local_text() + ": " + error_text(code)};
}

wg::Error::Kind DatagramSocket::receive_error_kind(int code) {
    return std::ranges::find(kSystem.permanent_receive_errors, code) !=
                   kSystem.permanent_receive_errors.end()
               ? wg::Error::Kind::permanent
               : wg::Error::Kind::other;
}

EnvioSegmentado::Recusa DatagramSocket::offload_refusal(int code) {
    if (code != 0 && code == kSystem.offload_device_refusal)
        return EnvioSegmentado::Recusa::dispositivo;
    if (std::ranges::find(kSystem.offload_size_refusals, code) !=
        kSystem.offload_size_refusals.end())
        return EnvioSegmentado::Recusa::tamanho;
    return EnvioSegmentado::Recusa::nenhuma;
}

wg::Error DatagramSocket::receive_closed_error() const {
    return wg::Error::closed("read udp " + local_text() + ": use of closed network connection");
}

std::expected<void, wg::Error> DatagramSocket::close() {
    const auto before = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
    if ((before & kClosedBit) != 0) return {};

    wake_receiver();
    wait_until_idle();
    if (const int code = release(); code != 0)
        return std::unexpected(
            wg::Error::other("close udp " + local_text() + ": " + error_text(code)));
    return {};
}

std::expected<void, wg::Error> DatagramSocket::send(
    std::span<const std::span<const std::byte>> datagrams, const UdpAddress& to) {
    Use use(*this);
    if (!use.admitted()) return std::unexpected(send_closed_error(to));
    if (to.family == UdpAddress::Family::none) {
        return std::unexpected(wg::Error::other("write udp " + local_text() + ": missing address"));
    }
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        // As many messages as one system call carries, each a run of
        // datagrams for the offload, kBatch datagrams at most.
        const auto rest = datagrams.subspan(sent);
        std::array<std::size_t, kBatch> runs{};
        std::size_t messages = 0;
        std::size_t planned = 0;
        while (planned < rest.size() && planned < kBatch && messages < kSystem.messages_per_send) {
            const std::size_t run = offload_.sequencia(rest.subspan(planned), kBatch - planned);
            runs[messages++] = run;
            planned += run;
        }

        const auto taken = send_messages(rest, std::span(runs).first(messages), to);
        if (!taken) {
            if (taken.error().closed) return std::unexpected(send_closed_error(to));
            const int code = taken.error().code;
            // A refused offload send goes again, cut another way.
            if (runs[0] > 1 && offload_.aprenderRecusa(offload_refusal(code), rest.front().size()))
                continue;
            return std::unexpected(send_error(code, to));
        }
        for (std::size_t i = 0; i < *taken; ++i) sent += runs[i];
    }
    return {};
}

std::expected<std::size_t, wg::Error> DatagramSocket::receive(
    std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
    std::span<UdpAddress> from, const wg::BeforeWaiting& before_waiting) {
    Use use(*this);
    if (!use.admitted()) return std::unexpected(receive_closed_error());

    const std::size_t count = std::min({bufs.size(), sizes.size(), from.size(), kBatch});
    if (count == 0) return std::size_t{0};
    return receive_some(bufs.first(count), sizes.first(count), from.first(count), before_waiting);
}

}  // namespace quro
