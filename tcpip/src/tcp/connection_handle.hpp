#pragma once

#include <memory>

#include "tcp/connection.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip::tcp {

/// The user's reference to a connection. Letting go of it closes the
/// connection; the stack keeps the state machine until the closing is done.
class ConnectionHandle final : public TcpConnection {
  public:
    explicit ConnectionHandle(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    ~ConnectionHandle() override { connection_->close(); }

    std::expected<std::size_t, Error> read_with(const ReadSink& sink) override {
        return connection_->read_with(sink);
    }
    std::expected<std::size_t, Error> write_with(std::size_t limit,
                                                 const WriteSink& sink) override {
        return connection_->write_with(limit, sink);
    }
    void wait_readable(std::function<void()> handler) override {
        connection_->wait_readable(std::move(handler));
    }
    void wait_writable(std::function<void()> handler) override {
        connection_->wait_writable(std::move(handler));
    }
    std::expected<void, Error> shutdown_write() override { return connection_->shutdown_write(); }
    void close() override { connection_->close(); }
    FullAddress local_address() const override { return connection_->local_address(); }
    FullAddress remote_address() const override { return connection_->remote_address(); }

  private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace tcpip::tcp
