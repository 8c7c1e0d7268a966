#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>

#include "tcpip/address.hpp"
#include "tcpip/batch.hpp"
#include "tcpip/error.hpp"

namespace tcpip {

/// One TCP connection of the stack, safe to use from any thread.
/// Non-blocking calls plus one-shot readiness handlers; blocking helpers on top.
/// Each call that may send takes the caller's Batch; without one, it is a
/// batch of its own.
class TcpConnection {
  public:
    virtual ~TcpConnection() = default;

    /// Takes received bytes where the stack holds them, in order, as one
    /// piece or two (when they wrap round its buffer); returns how many it
    /// took from the front.
    using ReadSink = std::function<std::size_t(std::span<const std::byte> first,
                                               std::span<const std::byte> second)>;
    /// Hands the received bytes to `sink` under the connection's lock (the
    /// sink must not call back into the connection) and consumes those it
    /// took. n > 0: that count; Errc::would_block: nothing to hand over yet,
    /// or the sink took none; 0: the peer ended its stream and everything was
    /// read; other errors: the connection failed (reset, retransmissions
    /// exhausted, closed).
    virtual std::expected<std::size_t, Error> read_with(const ReadSink& sink, Batch& batch) = 0;
    std::expected<std::size_t, Error> read_with(const ReadSink& sink);
    /// read_with copying into `buffer`.
    std::expected<std::size_t, Error> read_some(std::span<std::byte> buffer, Batch& batch);
    std::expected<std::size_t, Error> read_some(std::span<std::byte> buffer);

    /// Fills free room of the send buffer, handed over as one piece or two
    /// (when it wraps round), from the front; returns how many bytes it wrote.
    using WriteSink =
        std::function<std::size_t(std::span<std::byte> first, std::span<std::byte> second)>;
    /// `sink` writes up to `limit` bytes straight into the send buffer's free
    /// room and what it wrote is queued for sending. It runs without the
    /// connection's lock, so segments keep being processed meanwhile, but it
    /// must not call back into the connection. Returns that count (0 if it
    /// wrote none), or, without calling the sink, Errc::would_block when the
    /// send buffer is full, or the failure.
    virtual std::expected<std::size_t, Error> write_with(std::size_t limit, const WriteSink& sink,
                                                         Batch& batch) = 0;
    std::expected<std::size_t, Error> write_with(std::size_t limit, const WriteSink& sink);
    /// write_with copying from `data`.
    std::expected<std::size_t, Error> write_some(std::span<const std::byte> data);

    /// Runs once, with the batch of the call that made the connection ready:
    /// what the handler does with the connection belongs to that batch.
    using ReadyHandler = std::function<void(Batch&)>;
    /// Runs `handler` once, as soon as read_some would not return would_block
    /// (data, end of stream or failure); possibly at once, on the calling
    /// thread. Never called with a stack lock held. close() runs it too.
    virtual void wait_readable(ReadyHandler handler) = 0;
    /// Same, for write_some, once there is room worth a write: a third of the
    /// send buffer free (or a failure, or the connection closed), so that a
    /// writer kept waiting by a full buffer is not woken per acknowledgement.
    virtual void wait_writable(ReadyHandler handler) = 0;

    /// Sends FIN after the queued data; reading goes on.
    virtual std::expected<void, Error> shutdown_write(Batch& batch) = 0;
    std::expected<void, Error> shutdown_write();
    /// Ends the connection: a normal close, or a reset when received data was
    /// left unread. Pending handlers run. Idempotent.
    virtual void close(Batch& batch) = 0;
    void close();

    virtual FullAddress local_address() const = 0;
    virtual FullAddress remote_address() const = 0;

    /// Blocking helpers (tests, simple callers).
    std::expected<std::size_t, Error> read(std::span<std::byte> buffer, std::stop_token stop = {});
    std::expected<void, Error> write_all(std::span<const std::byte> data,
                                         std::stop_token stop = {});
};

}  // namespace tcpip
