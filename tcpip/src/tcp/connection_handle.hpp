/*
 * Forwards each call to one shared Connection, so results and errors are the state machine's own
 * and the handle adds no state beyond the pointer.
 */
#pragma once

#include <memory>

#include "tcp/connection.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip::tcp {

/// The user's reference to a connection. Letting go of it closes the
/// connection; the stack keeps the state machine until the closing is done.
class ConnectionHandle final : public TcpConnection {
  public:
    // Must not be null: the methods and the destructor dereference it unchecked.
    explicit ConnectionHandle(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    // Also runs after an explicit close(), so Connection::close has to accept a second call.
    ~ConnectionHandle() override {
        // No caller can pass a batch to a destructor, so the close gets a local one that outlives
        // the call.
        Batch batch;
        connection_->close(batch);
    }

    using TcpConnection::close;
    using TcpConnection::read_with;
    using TcpConnection::shutdown_write;
    using TcpConnection::write_with;

    // Overrides hide base overloads of the same name; the using declarations above keep those
    // callable on this type.
    std::expected<std::size_t, Error> read_with(const ReadSink& sink, Batch& batch) override {
        return connection_->read_with(sink, batch);
    }
    std::expected<std::size_t, Error> write_with(std::size_t limit, const WriteSink& sink,
                                                 Batch& batch) override {
        return connection_->write_with(limit, sink, batch);
    }
    void wait_readable(ReadyHandler handler) override {
        connection_->wait_readable(std::move(handler));
    }
    void wait_writable(ReadyHandler handler) override {
        connection_->wait_writable(std::move(handler));
    }
    std::expected<void, Error> shutdown_write(Batch& batch) override {
        return connection_->shutdown_write(batch);
    }
    void close(Batch& batch) override { connection_->close(batch); }
    FullAddress local_address() const override { return connection_->local_address(); }
    FullAddress remote_address() const override { return connection_->remote_address(); }

  private:
    // Released only after the destructor body, so the connection is still alive while it closes.
    std::shared_ptr<Connection> connection_;
};

}  // namespace tcpip::tcp
