#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tcpip/error.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip {

/// Connections waiting to be accepted by a test listener.
class ListenerState {
  public:
    void push(std::shared_ptr<TcpConnection> connection);
    std::expected<std::shared_ptr<TcpConnection>, Error> pop(std::stop_token stop);
    void close();
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::shared_ptr<TcpConnection>> queue_;
    bool closed_ = false;
};

}  // namespace tcpip
