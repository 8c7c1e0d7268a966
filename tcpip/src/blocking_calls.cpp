// Helpers built on the connection's own calls: the copying reads and writes,
// and the blocking forms.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tcpip/stack.hpp"
#include "tcpip/tcp_connection.hpp"

namespace tcpip {

namespace {

/// A one-shot signal shared between a handler and a waiting thread.
struct Signal {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool fired = false;

    void fire() {
        {
            std::lock_guard lock(mutex);
            fired = true;
        }
        cv.notify_all();
    }
    /// False when `stop` fired first.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        return cv.wait(lock, stop, [&] { return fired; });
    }
};

}  // namespace

std::expected<std::shared_ptr<TcpConnection>, Error> Stack::dial(
    FullAddress remote, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    using Result = std::expected<std::shared_ptr<TcpConnection>, Error>;
    struct State {
        Signal signal;
        std::optional<Result> result;
    };
    auto state = std::make_shared<State>();
    async_dial(remote, deadline, std::move(stop), [state](Result r) {
        {
            std::lock_guard lock(state->signal.mutex);
            state->result = std::move(r);
        }
        state->signal.fire();
    });
    // The dial itself watches `stop`, so the handler always runs.
    state->signal.wait({});
    std::lock_guard lock(state->signal.mutex);
    return std::move(*state->result);
}

void Stack::async_dial(FullAddress remote, std::chrono::steady_clock::time_point deadline,
                       std::stop_token stop, DialHandler handler) {
    Batch batch;
    async_dial(remote, deadline, std::move(stop), std::move(handler), batch);
}

std::expected<std::size_t, Error> TcpConnection::read_with(const ReadSink& sink) {
    Batch batch;
    return read_with(sink, batch);
}

std::expected<std::size_t, Error> TcpConnection::read_some(std::span<std::byte> buffer,
                                                           Batch& batch) {
    const auto copy = [buffer](std::span<const std::byte> first,
                               std::span<const std::byte> second) {
        const std::size_t from_first = std::min(buffer.size(), first.size());
        const std::size_t from_second = std::min(buffer.size() - from_first, second.size());
        std::copy_n(first.begin(), from_first, buffer.begin());
        std::copy_n(second.begin(), from_second,
                    buffer.begin() + static_cast<std::ptrdiff_t>(from_first));
        return from_first + from_second;
    };
    return read_with(copy, batch);
}

std::expected<std::size_t, Error> TcpConnection::read_some(std::span<std::byte> buffer) {
    Batch batch;
    return read_some(buffer, batch);
}

std::expected<std::size_t, Error> TcpConnection::write_with(std::size_t limit,
                                                            const WriteSink& sink) {
    Batch batch;
    return write_with(limit, sink, batch);
}

std::expected<void, Error> TcpConnection::shutdown_write() {
    Batch batch;
    return shutdown_write(batch);
}

void TcpConnection::close() {
    Batch batch;
    close(batch);
}

std::expected<std::size_t, Error> TcpConnection::write_some(std::span<const std::byte> data) {
    return write_with(data.size(), [data](std::span<std::byte> first, std::span<std::byte> second) {
        std::copy_n(data.begin(), first.size(), first.begin());
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(first.size()), second.size(),
                    second.begin());
        return first.size() + second.size();
    });
}

std::expected<std::size_t, Error> TcpConnection::read(std::span<std::byte> buffer,
                                                      std::stop_token stop) {
    for (;;) {
        auto r = read_some(buffer);
        if (r || r.error().code != Errc::would_block) return r;
        auto signal = std::make_shared<Signal>();
        wait_readable([signal](Batch&) { signal->fire(); });
        if (!signal->wait(stop)) return std::unexpected(Error{Errc::cancelled});
    }
}

std::expected<void, Error> TcpConnection::write_all(std::span<const std::byte> data,
                                                    std::stop_token stop) {
    while (!data.empty()) {
        auto r = write_some(data);
        if (r) {
            data = data.subspan(*r);
            continue;
        }
        if (r.error().code != Errc::would_block) return std::unexpected(r.error());
        auto signal = std::make_shared<Signal>();
        wait_writable([signal](Batch&) { signal->fire(); });
        if (!signal->wait(stop)) return std::unexpected(Error{Errc::cancelled});
    }
    return {};
}

}  // namespace tcpip
