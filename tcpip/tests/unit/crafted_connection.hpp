#pragma once

// One established connection from a SingleStack to a hand-driven peer: the
// test writes the peer's segments byte by byte and reads what the stack
// answers. The peer offers timestamps and window scaling. The stack runs on a
// manual clock the fixture moves: "within 50 ms" means 50 ms of the stack's
// time, whatever the machine does meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "single_stack.hpp"

namespace tcpip::testing {

/// What a test needs to know of one segment the stack sent.
struct SentSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::size_t payload = 0;
    std::optional<std::uint32_t> tsval;
    std::optional<std::uint32_t> tsecr;
};

inline SentSegment parse_sent(std::span<const std::byte> packet) {
    const auto t = packet.subspan(header_length_of(packet));
    SentSegment s;
    s.seq = get32(t, 4);
    s.ack = get32(t, 8);
    s.flags = get8(t, 13);
    s.window = get16(t, 14);
    const std::size_t header = static_cast<std::size_t>(get8(t, 12) >> 4) * 4;
    s.payload = t.size() - header;
    for (std::size_t i = 20; i < header;) {
        const std::uint8_t kind = get8(t, i);
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        const std::uint8_t len = get8(t, i + 1);
        if (kind == 8 && len == 10) {
            s.tsval = get32(t, i + 2);
            s.tsecr = get32(t, i + 6);
        }
        i += std::max<std::size_t>(len, 2);
    }
    return s;
}

inline Bytes timestamp_option(std::uint32_t value, std::uint32_t echo) {
    Bytes o{std::byte{1}, std::byte{1}, std::byte{8}, std::byte{10}};
    o.resize(12);
    put32(o, 4, value);
    put32(o, 8, echo);
    return o;
}

class CraftedConnection {
  public:
    static constexpr Ipv4Address kServer{{10, 9, 9, 9}};
    static constexpr std::uint32_t kPeerIss = 70000;
    /// The peer's MSS; with timestamps each full segment carries 488 bytes.
    static constexpr std::uint16_t kPeerMss = 500;

    /// `window_scale`: the shift the peer offers (and applies to the windows
    /// it sends); `answer_after`: how long the SYN waits for its answer (the
    /// stack's first round-trip sample); `peer_mss`: the MSS the peer offers.
    explicit CraftedConnection(const StackOptions& options = {}, std::uint8_t window_scale = 0,
                               std::chrono::milliseconds answer_after = {},
                               std::uint16_t peer_mss = kPeerMss)
        : clock_(std::make_shared<ManualClock>()), host_(on_clock(options, clock_)) {
        auto promise =
            std::make_shared<std::promise<std::expected<std::shared_ptr<TcpConnection>, Error>>>();
        auto outcome = promise->get_future();
        host_.stack().async_dial({1, kServer, 80}, clock_->now() + std::chrono::seconds(30), {},
                                 [promise](auto r) { promise->set_value(std::move(r)); });
        const auto syn = next([](const SentSegment& s) { return s.flags == 0x02; });
        EXPECT_TRUE(syn);
        if (!syn) return;
        port_ = syn_port_;
        iss_ = syn->seq;
        snd_nxt_ = kPeerIss + 1;
        Bytes syn_options{std::byte{2},
                          std::byte{4},
                          static_cast<std::byte>(peer_mss >> 8),
                          static_cast<std::byte>(peer_mss & 0xff),
                          std::byte{1},
                          std::byte{3},
                          std::byte{3},
                          std::byte{window_scale}};  // MSS, no-op, window scale
        const Bytes ts = timestamp_option(peer_clock_, syn->tsval.value_or(0));
        syn_options.insert(syn_options.end(), ts.begin(), ts.end());
        clock_->advance(answer_after);
        inject_raw(kPeerIss, 0x12, iss_ + 1, 0, syn_options);
        auto connected = outcome.get();
        EXPECT_TRUE(connected);
        if (connected) connection_ = *connected;
        // The stack acknowledges the SYN-ACK.
        last_ = next([](const SentSegment& s) { return s.flags == 0x10; });
        if (last_ && last_->tsval && syn->tsval) {
            first_sample_bound_ = std::chrono::milliseconds(*last_->tsval - *syn->tsval);
        }
    }

    ~CraftedConnection() {
        if (connection_) connection_->close();
    }

    TcpConnection& connection() { return *connection_; }
    SingleStack& host() { return host_; }
    std::uint32_t iss() const { return iss_; }
    /// The peer's next sequence number.
    std::uint32_t peer_next() const { return snd_nxt_; }
    std::uint32_t peer_clock() const { return peer_clock_; }
    /// The stack's first round-trip sample, the one the SYN-ACK gives, on
    /// the stack's own clock: from its SYN to its ACK of the SYN-ACK.
    std::chrono::milliseconds first_sample_bound() const { return first_sample_bound_; }
    void advance_peer_clock(std::uint32_t ms) { peer_clock_ += ms; }
    /// Moves the stack's time on by `by`, firing its timers on the way.
    void advance(std::chrono::milliseconds by) { clock_->advance(by); }
    ManualClock& clock() { return *clock_; }

    /// Sends `length` bytes at `seq` (absolute) acknowledging `ack`, with the
    /// peer's current clock as TSval; the echo is `echo`, or else the
    /// stack's latest TSval.
    void send(std::uint32_t seq, std::size_t length, std::uint32_t ack, std::uint8_t flags = 0x10,
              std::uint16_t window = 65535, std::optional<std::uint32_t> echo_of = {}) {
        const std::uint32_t echo = echo_of ? *echo_of : last_ && last_->tsval ? *last_->tsval : 0;
        inject_raw(seq, flags, ack, length, timestamp_option(peer_clock_, echo), window);
        const std::uint32_t end = seq + static_cast<std::uint32_t>(length);
        if (static_cast<std::int32_t>(end - snd_nxt_) > 0) snd_nxt_ = end;
    }

    /// The next segment the stack sends that `match` accepts (others are
    /// skipped), within `within` of the stack's time: the clock moves from
    /// one deadline of the stack's to the next until one is sent, and stops
    /// where it was sent.
    std::optional<SentSegment> next(std::function<bool(const SentSegment&)> match,
                                    std::chrono::milliseconds within = std::chrono::seconds(20)) {
        const auto until = clock_->now() + within;
        for (;;) {
            if (pending_.empty()) {
                for (auto& p : host_.sent()) pending_.push_back(std::move(p));
            }
            if (pending_.empty()) {
                const auto now = clock_->now();
                if (now >= until) break;
                const auto deadline = clock_->next_deadline();
                const auto to = deadline && *deadline < until ? std::max(*deadline, now) : until;
                clock_->advance(to - now);
                continue;
            }
            const Bytes p = std::move(pending_.front());
            pending_.erase(pending_.begin());
            if (get8(p, 9) != 6) continue;
            const auto t = std::span<const std::byte>(p).subspan(header_length_of(p));
            syn_port_ = get16(t, 0);
            const SentSegment s = parse_sent(p);
            if (s.tsval) last_ = s;
            if (match(s)) return s;
        }
        return std::nullopt;
    }

    /// Sends full segments of in-order data until the stack announces a
    /// zero window; its acknowledgement saying so.
    std::optional<SentSegment> fill_receive_window() {
        constexpr std::uint32_t kFull = kPeerMss - 12;
        std::uint32_t seq = peer_next();
        for (int i = 0; i < 400; ++i, seq += kFull) {
            send(seq, kFull, iss_ + 1);
            if (auto closed = next([](const SentSegment& s) { return s.window == 0; },
                                   std::chrono::milliseconds(5))) {
                return closed;
            }
        }
        return std::nullopt;
    }

    /// Everything sent in the next `window` (without matching).
    std::vector<SentSegment> collect(std::chrono::milliseconds window) {
        std::vector<SentSegment> all;
        next(
            [&](const SentSegment& s) {
                all.push_back(s);
                return false;
            },
            window);
        return all;
    }

  private:
    static StackOptions on_clock(StackOptions options, std::shared_ptr<ManualClock> clock) {
        options.clock = std::move(clock);
        return options;
    }

    void inject_raw(std::uint32_t seq, std::uint8_t flags, std::uint32_t ack, std::size_t length,
                    Bytes options, std::uint16_t window = 65535) {
        TcpFields f;
        f.source_port = 80;
        f.destination_port = port_ ? port_ : syn_port_;
        f.seq = seq;
        f.ack = ack;
        f.flags = flags;
        f.window = window;
        f.options = std::move(options);
        f.payload = Bytes(length, std::byte{0x61});
        host_.inject(tcp_packet(kServer, kTunnel, f));
    }

    std::shared_ptr<ManualClock> clock_;
    SingleStack host_;
    std::vector<Bytes> pending_;
    std::shared_ptr<TcpConnection> connection_;
    std::optional<SentSegment> last_;
    std::uint16_t port_ = 0;
    std::uint16_t syn_port_ = 0;
    std::uint32_t iss_ = 0;
    std::chrono::milliseconds first_sample_bound_{};
    std::uint32_t snd_nxt_ = 0;
    std::uint32_t peer_clock_ = 1000;
};

}  // namespace tcpip::testing
