#pragma once
// The call counter both systems' datagram sockets share: it lets close wait
// until no call is inside the socket before releasing it.

#include "tunnel/socket_datagram.hpp"

namespace quro {

/// Marks one call inside the socket; refused once the socket is closed.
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

}  // namespace quro
