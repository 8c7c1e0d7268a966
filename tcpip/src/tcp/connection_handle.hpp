#pragma once

#include <memory>

#include "tcp/connection.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip::tcp {

/// The user's reference to a connection. Letting go of it closes the
/// connection; the stack keeps the state machine until the closing is done.
/// Each call is handed on with its batch's time.
class ConnectionHandle final : public TcpConnection {
  public:
    ConnectionHandle(std::shared_ptr<Connection> connection, std::shared_ptr<ConnectionHost> host)
        : connection_(std::move(connection)), host_(std::move(host)) {}
    ~ConnectionHandle() override {
        Batch batch;
        connection_->close(batch, host_->now(batch));
    }

    using TcpConnection::close;
    using TcpConnection::read_with;
    using TcpConnection::shutdown_write;
    using TcpConnection::write_with;

    std::expected<std::size_t, Error> read_with(const ReadSink& sink, Batch& batch) override {
        return connection_->read_with(sink, batch, host_->now(batch));
    }
    std::expected<std::size_t, Error> write_with(std::size_t limit, const WriteSink& sink,
                                                 Batch& batch) override {
        auto reserved = connection_->reserve_write(limit);
        if (!reserved) return std::unexpected(reserved.error());
        const auto [first, second] = reserved->room;
        if (first.empty() && second.empty()) return 0;
        const std::size_t n = sink(first, second);
        // The batch's time once the bytes are in: the sink may take a while.
        return connection_->commit_write(std::move(*reserved), n, batch, host_->now(batch));
    }
    void wait_readable(ReadyHandler handler) override {
        connection_->wait_readable(std::move(handler));
    }
    void wait_writable(ReadyHandler handler) override {
        connection_->wait_writable(std::move(handler));
    }
    std::expected<void, Error> shutdown_write(Batch& batch) override {
        return connection_->shutdown_write(batch, host_->now(batch));
    }
    void close(Batch& batch) override { connection_->close(batch, host_->now(batch)); }
    FullAddress local_address() const override { return connection_->local_address(); }
    FullAddress remote_address() const override { return connection_->remote_address(); }

  private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ConnectionHost> host_;
};

}  // namespace tcpip::tcp
