/*
 * Replaces UDP sockets and a tunnel interface with in-process queues, so engines exchange packets
 * without the operating system. A send looks up the destination port in the shared network, copies
 * the datagram into that port's queue and wakes a receiver blocked in the closure that open()
 * returned. On the device side, injected packets come out of read(), and what write() receives
 * piles up until the test fetches it. Mutexes guard the shared queues and blocked calls wait on
 * condition variables, so test and engine threads can run together.
 */
#pragma once
// In-memory packet devices and datagram transports for driving engines in
// tests: a MemoryNetwork joins MemoryBinds by port; a MemoryTun hands the
// engine packets a test queues and keeps what the engine writes.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wg/bind.hpp"
#include "wg/logger.hpp"
#include "wg/tun.hpp"

namespace wg::testing {

using Bytes = std::vector<std::byte>;

// Address of a memory socket: the port is its whole identity and the host is fixed. No source
// address is tracked, so clearing it does nothing and the src getters return empty strings.
class MemoryEndpoint final : public Endpoint {
  public:
    explicit MemoryEndpoint(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const { return port_; }
    void clear_src() override {}
    // Four address bytes, then the port low byte first: port 40000 (0x9C40) ends in 0x40, 0x9C.
    std::vector<std::uint8_t> dst_to_bytes() const override {
        return {127,
                0,
                0,
                1,
                static_cast<std::uint8_t>(port_ & 0xff),
                static_cast<std::uint8_t>(port_ >> 8)};
    }
    std::string dst_to_string() const override { return "127.0.0.1:" + std::to_string(port_); }
    std::string dst_ip() const override { return "127.0.0.1"; }
    std::string src_ip() const override { return {}; }
    std::string src_to_string() const override { return {}; }

  private:
    std::uint16_t port_;
};

/// Datagram queues by port. `drop_every` > 0 loses every n-th datagram sent;
/// `drop_next` loses the next few.
class MemoryNetwork {
  public:
    struct Datagram {
        Bytes bytes;
        std::uint16_t from = 0;
    };
    struct Socket {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Datagram> queue;
        bool closed = false;
    };

    // Port 0 asks for a free one: the search starts at next_port_, skips ports in use and writes
    // the choice back through the reference. With 40000 already taken, the first automatic port is
    // 40001. A requested port that is in use gives nullptr.
    std::shared_ptr<Socket> open(std::uint16_t& port) {
        std::lock_guard guard(mu_);
        if (port == 0) {
            port = next_port_;
            while (sockets_.contains(port)) ++port;
            next_port_ = static_cast<std::uint16_t>(port + 1);
        }
        if (sockets_.contains(port)) return nullptr;
        auto socket = std::make_shared<Socket>();
        sockets_[port] = socket;
        return socket;
    }
    void close(std::uint16_t port) {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard guard(mu_);
            auto it = sockets_.find(port);
            if (it == sockets_.end()) return;
            socket = it->second;
            sockets_.erase(it);
        }
        // Taken after mu_ has been released, as in deliver(), so the two locks are never held
        // together and can't deadlock.
        std::lock_guard guard(socket->mu);
        socket->closed = true;
        socket->cv.notify_all();
    }
    // Counts the datagram, decides whether to lose it, then queues a copy, so the caller's bytes
    // need only last for the call. Lost datagrams and ones for an unopened port vanish silently,
    // as with UDP.
    void deliver(std::uint16_t to, std::uint16_t from, std::span<const std::byte> bytes) {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard guard(mu_);
            ++sent_;
            // A datagram lost here still counts in sent_: with drop_every_ at 3 and a forced loss
            // of number 1, the next one lost is number 3.
            if (drop_next_ > 0) {
                --drop_next_;
                return;
            }
            if (drop_every_ > 0 && sent_ % drop_every_ == 0) return;
            auto it = sockets_.find(to);
            if (it == sockets_.end()) return;
            socket = it->second;
        }
        std::lock_guard guard(socket->mu);
        socket->queue.push_back({Bytes(bytes.begin(), bytes.end()), from});
        socket->cv.notify_one();
    }
    void set_drop_every(std::uint64_t n) {
        std::lock_guard guard(mu_);
        drop_every_ = n;
    }
    /// Loses the next `n` datagrams sent, whoever sends them.
    void drop_next(std::uint64_t n) {
        std::lock_guard guard(mu_);
        drop_next_ = n;
    }

  private:
    std::mutex mu_;
    std::map<std::uint16_t, std::shared_ptr<Socket>> sockets_;
    std::uint16_t next_port_ = 40000;
    std::uint64_t sent_ = 0;
    std::uint64_t drop_every_ = 0;
    std::uint64_t drop_next_ = 0;
};

/// A transport on a MemoryNetwork. Endpoint text: "<host>:<port>"; a port
/// that is not a number is refused with "invalid port in \"<text>\"".
class MemoryBind : public Bind {
  public:
    explicit MemoryBind(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}

    std::expected<void, Error> close() override {
        std::lock_guard guard(mu_);
        if (socket_) net_->close(port_);
        socket_.reset();
        return {};
    }
    std::expected<OpenResult, Error> open(std::uint16_t port) override {
        std::lock_guard guard(mu_);
        ++opens_;
        if (socket_) return std::unexpected(Error::other("bind is already open"));
        auto socket = net_->open(port);
        if (!socket) return std::unexpected(Error::other("address already in use"));
        socket_ = socket;
        port_ = port;
        OpenResult result;
        result.port = port;
        // Captures the socket rather than this, so receiving takes no lock of the bind and close()
        // can run while a receiver waits. The closure blocks for the first datagram, then drains
        // what is queued up to the number of buffers, without waiting to fill the batch.
        result.receivers.push_back(
            [socket](std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                     std::span<std::shared_ptr<Endpoint>> eps,
                     const BeforeWaiting& before_waiting) -> std::expected<std::size_t, Error> {
                std::unique_lock lock(socket->mu);
                // The callback runs only when the queue was found empty, and with the mutex
                // released so that it can't hold up senders. A datagram may arrive meanwhile; the
                // wait below tests its condition before sleeping, so it isn't missed.
                if (!socket->closed && socket->queue.empty()) {
                    lock.unlock();
                    before_waiting();
                    lock.lock();
                }
                socket->cv.wait(lock, [&] { return socket->closed || !socket->queue.empty(); });
                // Tests the queue and not the closed flag, so datagrams queued before the close
                // are still handed out before the error appears.
                if (socket->queue.empty())
                    return std::unexpected(Error::closed("use of closed network connection"));
                std::size_t n = 0;
                while (n < bufs.size() && !socket->queue.empty()) {
                    auto& d = socket->queue.front();
                    // A datagram longer than the buffer is cut to fit and the rest is lost: 1500
                    // bytes into a 1400-byte buffer report 1400.
                    std::size_t len = std::min(d.bytes.size(), bufs[n].size());
                    std::memcpy(bufs[n].data(), d.bytes.data(), len);
                    sizes[n] = len;
                    eps[n] = std::make_shared<MemoryEndpoint>(d.from);
                    socket->queue.pop_front();
                    ++n;
                }
                return n;
            });
        return result;
    }
    // The host part is ignored. Splitting at the last colon lets bracketed IPv6 text through:
    // "[::1]:51820" gives port 51820.
    std::expected<std::shared_ptr<Endpoint>, Error> parse_endpoint(std::string_view text) override {
        auto colon = text.rfind(':');
        std::uint16_t port = 0;
        if (colon == std::string_view::npos)
            return std::unexpected(Error::other("missing port in \"" + std::string(text) + "\""));
        auto digits = text.substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // Both ec and end matter: "65536" overflows the 16-bit type and sets ec, while "80x"
        // parses as 80 but stops before the end.
        if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
            return std::unexpected(Error::other("invalid port in \"" + std::string(text) + "\""));
        return std::make_shared<MemoryEndpoint>(port);
    }
    // Success means the datagrams were handed to the network, not that they arrived; losses and
    // closed ports aren't reported.
    std::expected<void, Error> send(std::span<const std::span<const std::byte>> datagrams,
                                    const Endpoint& to) override {
        std::uint16_t from = 0;
        {
            std::lock_guard guard(mu_);
            if (!socket_) return std::unexpected(Error::closed("use of closed network connection"));
            from = port_;
        }
        auto* dst = dynamic_cast<const MemoryEndpoint*>(&to);
        if (dst == nullptr)
            return std::unexpected(
                Error::other("endpoint type does not correspond with bind type"));
        for (auto d : datagrams) net_->deliver(dst->port(), from, d);
        return {};
    }
    std::expected<void, Error> set_mark(std::uint32_t) override { return {}; }
    std::size_t batch_size() const override { return 16; }

    std::uint16_t port() {
        std::lock_guard guard(mu_);
        return port_;
    }
    int opens() {
        std::lock_guard guard(mu_);
        return opens_;
    }

  private:
    std::shared_ptr<MemoryNetwork> net_;
    std::mutex mu_;
    std::shared_ptr<MemoryNetwork::Socket> socket_;
    std::uint16_t port_ = 0;
    int opens_ = 0;
};

/// A packet device whose outbound packets a test queues with `inject` and
/// whose inbound packets (what the engine writes) a test takes with
/// `wait_written`.
class MemoryTun final : public TunDevice {
  public:
    explicit MemoryTun(bool queue_up_event = false) {
        if (queue_up_event) events_.push_back(TunEvent::up);
    }

    void inject(Bytes packet) {
        std::lock_guard guard(mu_);
        outbound_.push_back(std::move(packet));
        cv_.notify_all();
    }
    /// Waits (up to `limit`) until `count` packets have been written; returns
    /// what was written so far.
    std::vector<Bytes> wait_written(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        // A timeout isn't signalled: the caller gets a shorter list and must check its size.
        // Packets written before the call count too, unless take_written() removed them.
        cv_.wait_for(lock, limit, [&] { return written_.size() >= count; });
        return written_;
    }
    std::vector<Bytes> written() {
        std::lock_guard guard(mu_);
        return written_;
    }
    /// What was written so far, forgotten here.
    std::vector<Bytes> take_written() {
        std::lock_guard guard(mu_);
        return std::exchange(written_, {});
    }
    bool closed() {
        std::lock_guard guard(mu_);
        return closed_;
    }

    // Blocks until a packet is queued or the device closes. Closing wins over queued packets,
    // unlike the bind's receiver, which drains its queue first.
    std::expected<std::size_t, Error> read(std::span<const std::span<std::byte>> bufs,
                                           std::span<std::size_t> sizes,
                                           std::size_t offset) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !outbound_.empty(); });
        if (closed_) return std::unexpected(Error::closed("file already closed"));
        std::size_t n = 0;
        while (n < bufs.size() && !outbound_.empty()) {
            auto& p = outbound_.front();
            // Packets go in behind offset bytes left for the caller, and sizes excludes them: with
            // offset 16, a 116-byte buffer takes at most 100. Buffers must be at least offset
            // long, since the unsigned subtraction would wrap.
            std::size_t len = std::min(p.size(), bufs[n].size() - offset);
            std::memcpy(bufs[n].data() + offset, p.data(), len);
            sizes[n] = len;
            outbound_.pop_front();
            ++n;
        }
        return n;
    }
    std::expected<std::size_t, Error> write(std::span<const std::span<const std::byte>> packets,
                                            std::size_t offset) override {
        std::lock_guard guard(mu_);
        for (auto p : packets)
            written_.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(offset), p.end());
        // Readers and wait_written() share cv_, so waking a single thread could pick the wrong
        // one.
        cv_.notify_all();
        return packets.size();
    }
    std::expected<int, Error> mtu() override { return 1420; }
    // Returns queued events in order even after a stop request; nullopt means stop was requested
    // while the queue was empty. close() doesn't end this wait, so the stop token has to.
    std::optional<TunEvent> next_event(std::stop_token stop) override {
        std::unique_lock lock(mu_);
        ev_cv_.wait(lock, stop, [&] { return !events_.empty(); });
        if (events_.empty()) return std::nullopt;
        TunEvent e = events_.front();
        events_.pop_front();
        return e;
    }
    void push_event(TunEvent e) {
        std::lock_guard guard(mu_);
        events_.push_back(e);
        ev_cv_.notify_all();
    }
    std::expected<void, Error> close() override {
        std::lock_guard guard(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    std::size_t batch_size() const override { return 16; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable_any ev_cv_;
    std::deque<Bytes> outbound_;
    std::vector<Bytes> written_;
    std::deque<TunEvent> events_;
    bool closed_ = false;
};

/// A line sink that keeps every log line, for checking what was logged.
class LogCapture {
  public:
    // The returned function holds a pointer to this object, so the capture must outlive the logger
    // using it. Lines are copied, as the view may not last beyond the call.
    Logger::Sink sink() {
        return [this](std::string_view line) {
            std::lock_guard guard(mu_);
            lines_.emplace_back(line);
            cv_.notify_all();
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(mu_);
        return lines_;
    }
    /// Lines containing `needle`.
    std::size_t count(std::string_view needle) {
        std::lock_guard guard(mu_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    /// Waits (up to `limit`) for a line containing `needle`.
    bool wait_for(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        // Lines logged before the call count too, so one that came early isn't missed; false means
        // the limit ran out.
        return cv_.wait_for(lock, limit, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
                return l.find(needle) != std::string::npos;
            });
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace wg::testing
