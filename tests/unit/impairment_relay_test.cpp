// The test kit's impairment relay on its own, between two loopback UDP
// sockets: the bound on datagrams in flight and delays below a millisecond.

#include "testkit/impairment_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testkit {
namespace {

using namespace std::chrono_literals;

/// A bound loopback UDP socket, closed with the object.
class LoopbackSocket {
  public:
    LoopbackSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // Binding with port 0 lets the kernel pick a free port, so the address is read back to
        // learn which one; `size` must hold the buffer's length before the call.
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~LoopbackSocket() { ::close(fd_); }
    // A copy would share the descriptor and close it twice.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    std::uint16_t port() const { return port_; }

    void send_to(const std::string& endpoint) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        const auto colon = endpoint.rfind(':');
        ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
        const char byte = 'x';
        ::sendto(fd_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    /// Whether a datagram comes within `wait`.
    bool receive(std::chrono::milliseconds wait) {
        // The whole wait goes into the microseconds field, 400ms as 400000, so it must stay below
        // one second. Zero would mean no time limit.
        const timeval limit{
            0, static_cast<suseconds_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(wait).count())};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        // A timeout makes recv return -1, which reads as false here.
        return ::recv(fd_, &byte, 1, 0) == 1;
    }

    /// Datagrams that come within `wait` of one another.
    int count_arrivals(std::chrono::milliseconds wait) {
        // The wait starts afresh after each datagram, so counting ends only after a silence of
        // that length.
        int count = 0;
        while (receive(wait)) ++count;
        return count;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

class ImpairmentRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        relay_ = ImpairmentRelay::start("127.0.0.1", "127.0.0.1", gateway_.port());
        ASSERT_NE(relay_, nullptr);
    }

    void send(int datagrams) {
        for (int i = 0; i < datagrams; ++i) client_.send_to(relay_->endpoint());
    }

    LoopbackSocket gateway_;
    LoopbackSocket client_;
    // Declared last so that it is destroyed first, while both sockets are still open.
    std::unique_ptr<ImpairmentRelay> relay_;
};

TEST_F(ImpairmentRelayTest, DelayLineHoldsAtMostItsBoundAndDropsTheRestOnArrival) {
    relay_->set(Direction::to_gateway, {.delay = 200ms, .in_flight_limit = 4});
    send(10);
    // The 400ms wait outlasts the 200ms delay. Of ten datagrams sent in a burst, four fill the
    // line and six are dropped.
    EXPECT_EQ(gateway_.count_arrivals(400ms), 4);
    EXPECT_EQ(relay_->tail_drops(Direction::to_gateway), 6u);
    // Once the line has emptied, it takes datagrams again.
    send(3);
    // The previous count ended in silence, so the line is empty; three fit under the limit of four
    // and the drop total stays at 6.
    EXPECT_EQ(gateway_.count_arrivals(400ms), 3);
    EXPECT_EQ(relay_->tail_drops(Direction::to_gateway), 6u);
}

TEST_F(ImpairmentRelayTest, DelayBelowAMillisecondIsKept) {
    relay_->set(Direction::to_gateway, {.delay = 500us});
    for (int round = 0; round < 20; ++round) {
        // Taken before sending, so a slow machine can only lengthen the measured time. A delay cut
        // to whole milliseconds would become zero and could arrive too early.
        const auto sent = std::chrono::steady_clock::now();
        send(1);
        ASSERT_TRUE(gateway_.receive(100ms));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 500us);
    }
}

}  // namespace
}  // namespace testkit
