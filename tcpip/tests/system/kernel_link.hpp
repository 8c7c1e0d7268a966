#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tcpip/link_queue.hpp"
#include "tcpip/stack.hpp"
#include "testkit/link_conditioner.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/packet_fields.hpp"
#include "testkit/unique_fd.hpp"

namespace tcpip::systest {

using testkit::ConditionedPath;
using testkit::Conditioner;
using testkit::Fate;
using testkit::NetNamespace;
using testkit::UniqueFd;

struct KernelLinkOptions {
    Conditioner to_stack;   ///< packets the kernel sends
    Conditioner to_kernel;  ///< packets the stack sends
};

/// A stack instance whose only link is a TUN device in a namespace of its
/// own, so the Linux kernel's TCP/IP is its peer:
///
///   stack (198.18.0.2) <-> LinkQueue <-> pump threads <-> TUN <-> kernel (198.18.0.1)
///
/// Packets the stack sends to 198.18.1.0/24 are dropped by the pump: that
/// range is reachable but never answers. Everything is torn down on
/// destruction, the namespace last.
class KernelLink {
  public:
    static constexpr Ipv4Address kernel_address{.bytes = {198, 18, 0, 1}};
    static constexpr Ipv4Address stack_address{.bytes = {198, 18, 0, 2}};
    static constexpr Ipv4Address unanswered_address{.bytes = {198, 18, 1, 9}};
    static constexpr std::size_t mtu = 1420;

    static std::expected<std::unique_ptr<KernelLink>, std::string> create(
        KernelLinkOptions options = {}) {
        auto ns = NetNamespace::create("qtcp");
        if (!ns) return std::unexpected(ns.error());
        auto link = std::make_unique<KernelLink>(Private{}, std::move(*ns));
        if (auto made = link->open_tun(); !made) return std::unexpected(made.error());
        if (auto made = link->build_stack(); !made) return std::unexpected(made.error());
        link->start_pumps(std::move(options));
        return link;
    }

    struct Private {};
    KernelLink(Private, std::unique_ptr<NetNamespace> ns) : ns_(std::move(ns)) {}
    KernelLink(const KernelLink&) = delete;
    KernelLink& operator=(const KernelLink&) = delete;

    ~KernelLink() {
        to_kernel_.request_stop();
        to_stack_.request_stop();
        if (to_kernel_.joinable()) to_kernel_.join();
        if (to_stack_.joinable()) to_stack_.join();
        if (queue_) queue_->close();
        stack_.reset();
        queue_.reset();
        tun_.reset();
        ns_.reset();
    }

    Stack& stack() { return *stack_; }
    LinkQueue& queue() { return *queue_; }
    const NetNamespace& ns() const { return *ns_; }
    const std::string& tun_name() const { return tun_name_; }

    FullAddress kernel_endpoint(std::uint16_t port) const {
        return FullAddress{.nic = 1, .address = kernel_address, .port = port};
    }

  private:
    std::expected<void, std::string> open_tun() {
        static std::atomic<int> counter{0};
        tun_name_ = "qtun" + std::to_string(counter.fetch_add(1));
        int fd = -1;
        int error = 0;
        ns_->run_inside([&] {
            fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                error = errno;
                return;
            }
            ifreq request{};
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, tun_name_.c_str(), IFNAMSIZ - 1);
            if (::ioctl(fd, TUNSETIFF, &request) < 0) {
                error = errno;
                ::close(fd);
                fd = -1;
            }
        });
        if (fd < 0) return std::unexpected(std::string("TUN: ") + std::strerror(error));
        tun_ = UniqueFd(fd);
        const std::string peer = stack_address.to_string();
        if (!ns_->ip({"link", "set", tun_name_, "mtu", std::to_string(mtu), "up"}) ||
            !ns_->ip({"addr", "add", kernel_address.to_string(), "peer", peer, "dev", tun_name_})) {
            return std::unexpected("cannot configure " + tun_name_);
        }
        return {};
    }

    std::expected<void, std::string> build_stack() {
        queue_ = LinkQueue::create(512, mtu);
        stack_ = Stack::create();
        if (auto nic = stack_->create_nic(1, queue_); !nic)
            return std::unexpected(nic.error().message());
        if (auto added = stack_->add_address(1, stack_address); !added) {
            return std::unexpected(added.error().message());
        }
        stack_->set_default_route(1);
        return {};
    }

    void start_pumps(KernelLinkOptions options) {
        to_kernel_ =
            std::jthread([this, path = ConditionedPath(std::move(options.to_kernel))](
                             std::stop_token stop) mutable { pump_to_kernel(stop, path); });
        to_stack_ = std::jthread([this, path = ConditionedPath(std::move(options.to_stack))](
                                     std::stop_token stop) mutable { pump_to_stack(stop, path); });
    }

    static bool unanswered(std::span<const std::byte> packet) {
        constexpr std::uint32_t range = 198u << 24 | 18u << 16 | 1u << 8;
        return testkit::ipv4_header_length(packet) != 0 &&
               (testkit::ipv4_destination(packet) & 0xffffff00u) == range;
    }

    void pump_to_kernel(std::stop_token stop, ConditionedPath& path) {
        constexpr std::size_t batch = 64;
        std::vector<std::byte> storage(batch * 2048);
        std::array<std::span<std::byte>, batch> bufs;
        std::array<std::size_t, batch> sizes{};
        for (std::size_t i = 0; i < batch; ++i) {
            bufs[i] = std::span(storage).subspan(i * 2048, 2048);
        }
        const auto deliver = [this](std::span<const std::byte> packet) {
            if (unanswered(packet)) return;
            // A TUN write either takes the whole packet or fails; failures
            // are losses the peers recover from.
            [[maybe_unused]] auto written = ::write(tun_.get(), packet.data(), packet.size());
        };
        while (!stop.stop_requested()) {
            const std::size_t n = queue_->read_outbound(bufs, sizes, stop);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                path.carry(std::span<const std::byte>(bufs[i].first(sizes[i])), deliver);
            }
        }
    }

    void pump_to_stack(std::stop_token stop, ConditionedPath& path) {
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const std::stop_callback on_stop(stop, [&wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(wake.get(), &one, sizeof one);
        });
        std::vector<std::byte> buffer(65536);
        const auto deliver = [this](std::span<const std::byte> packet) {
            // Only IPv4 reaches the stack; the kernel's IPv6 chatter stops here.
            if (testkit::ipv4_header_length(packet) != 0) queue_->inject_inbound(packet);
        };
        while (!stop.stop_requested()) {
            std::array<pollfd, 2> fds{pollfd{tun_.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            for (;;) {
                const auto n = ::read(tun_.get(), buffer.data(), buffer.size());
                if (n <= 0) break;
                path.carry(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)),
                           deliver);
            }
        }
    }

    std::unique_ptr<NetNamespace> ns_;
    UniqueFd tun_;
    std::string tun_name_;
    std::shared_ptr<LinkQueue> queue_;
    std::unique_ptr<Stack> stack_;
    std::jthread to_kernel_;
    std::jthread to_stack_;
};

}  // namespace tcpip::systest
