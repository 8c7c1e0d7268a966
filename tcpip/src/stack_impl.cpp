#include <thread>

#include "stack_core.hpp"
#include "tcpip/stack.hpp"

namespace tcpip {

namespace {

class StackImpl final : public Stack {
  public:
    explicit StackImpl(const StackOptions& options)
        : core_(std::make_shared<StackCore>(options)),
          worker_([core = core_](std::stop_token stop) { core->worker().run(stop); }) {}

    ~StackImpl() override {
        // The worker thread has to end before the core drops its connections and listeners;
        // otherwise its callbacks could still be running during shutdown().
        worker_.request_stop();
        worker_.join();
        core_->shutdown();
    }

    std::expected<void, Error> create_nic(NicId id, std::shared_ptr<LinkQueue> link) override {
        return core_->create_nic(id, std::move(link));
    }
    std::expected<void, Error> add_address(NicId nic, Ipv4Address address) override {
        return core_->add_address(nic, address);
    }
    void set_default_route(NicId nic) override { core_->set_default_route(nic); }

    using Stack::async_dial;
    void async_dial(FullAddress remote, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop, DialHandler handler, Batch& batch) override {
        core_->dial(remote, deadline, std::move(stop), std::move(handler), batch);
    }

    void notify_path_restored() override { core_->path_restored(); }

    std::expected<std::shared_ptr<TcpListener>, Error> listen_for_tests(
        FullAddress local) override {
        return core_->listen(local);
    }
    std::size_t connections_for_tests() const override { return core_->connection_count(); }
    std::size_t buffer_memory_for_tests() const override {
        return core_->buffer_budget().charged();
    }

  private:
    // Must stay declared before worker_: members are initialized in declaration order, and the
    // thread's lambda copies this pointer, keeping its own reference to the core.
    std::shared_ptr<StackCore> core_;
    std::jthread worker_;
};

}  // namespace

std::unique_ptr<Stack> Stack::create() {
    return create(StackOptions{});
}

std::unique_ptr<Stack> Stack::create(const StackOptions& options) {
    return std::make_unique<StackImpl>(options);
}

}  // namespace tcpip
