#include "device.hpp"

#include <condition_variable>

namespace wg {
namespace {

constexpr int kMaxReceiveFailures = 10;
constexpr auto kReceiveRetryPause = std::chrono::milliseconds(1000) / 3;

/// Sleeps for `pause` unless `stop` is requested first.
void pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, pause, [] { return false; });
}

const char* state_name(bool up) {
    return up ? "Up" : "Down";
}

}  // namespace

std::unique_ptr<Device> Device::create(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                       Logger logger, std::shared_ptr<EngineClock> clock) {
    return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger),
                                        clock ? std::move(clock) : steady_engine_clock());
}

DeviceImpl::DeviceImpl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger,
                       std::shared_ptr<EngineClock> clock)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      clock_(std::move(clock)),
      cookie_checker_(PublicKey{}) {
    if (auto mtu = tun_->mtu(); mtu && *mtu > 0)
        mtu_ = std::min<std::size_t>(static_cast<std::size_t>(*mtu), kMaxPacket);
    if (tun_->lends()) waiting_scratch_.emplace(tun_->batch_size());
    timers_ = std::make_unique<TimerThread>(clock_,
                                            [this](TimePoint now) { return run_due_timers(now); });
    handshake_thread_ = std::jthread([this](std::stop_token stop) { handshake_worker(stop); });
    tun_reader_ = std::jthread([this](std::stop_token stop) { tun_reader(stop); });
    event_reader_ = std::jthread([this](std::stop_token stop) { event_reader(stop); });
}

DeviceImpl::~DeviceImpl() {
    close();
}

std::expected<void, Error> DeviceImpl::up() {
    std::lock_guard guard(state_mu_);
    if (state_ == State::closed) {
        log_.verbose("Interface closed, ignored requested state Up");
        return {};
    }
    if (state_ == State::up) return {};
    auto result = up_locked();
    log_.verbose(std::string("Interface state was Down, requested Up, now ") +
                 state_name(state_ == State::up));
    return result;
}

std::expected<void, Error> DeviceImpl::down() {
    std::lock_guard guard(state_mu_);
    if (state_ == State::closed) {
        log_.verbose("Interface closed, ignored requested state Down");
        return {};
    }
    if (state_ == State::down) return {};
    down_locked();
    log_.verbose("Interface state was Up, requested Down, now Down");
    return {};
}

std::expected<void, Error> DeviceImpl::up_locked() {
    if (auto bound = update_bind_locked(); !bound) {
        log_.error("Unable to update bind: " + bound.error().text);
        return bound;
    }
    state_ = State::up;
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lock(peers_mu_);
        for (auto& [key, peer] : peers_) peers.push_back(peer);
    }
    for (auto& peer : peers) {
        start_peer(*peer);
        if (peer->persistent_keepalive.load() > 0) send_keepalive(*peer);
    }
    return {};
}

void DeviceImpl::down_locked() {
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lock(peers_mu_);
        for (auto& [key, peer] : peers_) peers.push_back(peer);
    }
    for (auto& peer : peers) stop_peer(*peer);
    close_bind_locked();
    state_ = State::down;
}

std::expected<void, Error> DeviceImpl::update_bind_locked() {
    close_bind_locked();
    auto opened = bind_->open(listen_port_);
    if (!opened) return std::unexpected(opened.error());
    if (fwmark_ != 0) {
        if (auto marked = bind_->set_mark(fwmark_); !marked) {
            close_bind_locked();
            return std::unexpected(marked.error());
        }
    }
    bound_port_ = opened->port;
    for (auto& receive : opened->receivers) {
        receivers_.emplace_back([this, receive = std::move(receive)](std::stop_token stop) {
            receive_loop(stop, receive);
        });
    }
    log_.verbose("UDP bind has been updated");
    return {};
}

void DeviceImpl::close_bind_locked() {
    if (auto closed = bind_->close(); !closed)
        log_.error("Bind close failed: " + closed.error().text);
    for (auto& receiver : receivers_) receiver.request_stop();
    receivers_.clear();  // joins: the receive functions fail once the bind is closed
    bound_port_ = 0;
}

void DeviceImpl::start_peer(Peer& peer) {
    if (peer.running.exchange(true)) return;
    log_.verbose(peer.name + " - Starting");
    peer.last_initiation_sent.store(0);
    peer.timers.handshake_attempts.store(0);
}

void DeviceImpl::stop_peer(Peer& peer) {
    if (!peer.running.exchange(false)) return;
    log_.verbose(peer.name + " - Stopping");
    timers::stop_all(peer);
    zero_keys(peer);
    peer.clear_staged();
}

void DeviceImpl::on_path_restored(std::function<void()> handler) {
    std::lock_guard guard(path_restored_mu_);
    path_restored_ = std::move(handler);
}

void DeviceImpl::path_restored() {
    std::lock_guard guard(path_restored_mu_);
    if (path_restored_) path_restored_();
}

void DeviceImpl::close() {
    std::call_once(close_once_, [this] { close_once(); });
}

void DeviceImpl::close_once() {
    closing_.store(true);
    {
        std::lock_guard guard(state_mu_);
        state_ = State::closed;
    }
    log_.verbose("Device closing");
    if (auto closed = tun_->close(); !closed)
        log_.error("Failed to close TUN device: " + closed.error().text);
    tun_reader_.request_stop();
    // The reader closes the device itself when its packet device ends first.
    if (tun_reader_.joinable() && tun_reader_.get_id() != std::this_thread::get_id())
        tun_reader_.join();
    event_reader_.request_stop();
    if (event_reader_.joinable()) event_reader_.join();
    {
        std::lock_guard guard(state_mu_);
        close_bind_locked();
    }
    remove_all_peers();
    handshake_thread_.request_stop();
    if (handshake_thread_.joinable()) handshake_thread_.join();
    timers_->stop();
    indices_.clear();
    log_.verbose("Device closed");
}

void DeviceImpl::event_reader(std::stop_token stop) {
    log_.verbose("Routine: event worker - started");
    while (auto event = tun_->next_event(stop)) {
        if (*event == TunEvent::up) {
            log_.verbose("Interface up requested");
            (void)up();
        } else if (*event == TunEvent::down) {
            (void)down();
        }
    }
}

void DeviceImpl::receive_loop(std::stop_token stop, ReceiveFunc receive) {
    log_.verbose("Routine: receive incoming Open - started");
    std::size_t batch_size = std::max<std::size_t>(1, bind_->batch_size());
    PacketBatch buffers(batch_size, kPacketBufferSize, kPacketBufferSize);
    ReceiveScratch scratch(batch_size, tun_->open_writer());
    // With a lending device this thread also sends what the packets it hands
    // over make the device queue (acknowledgements, more data), with no
    // hand-off to the reader.
    std::optional<LendScratch> replies;
    if (tun_->lends()) replies.emplace(tun_->batch_size());
    // Before this thread sleeps, the device lets go of what it held back
    // over the datagrams received since it last slept (one acknowledgement
    // per stream for the whole burst rather than one per receive).
    const BeforeWaiting flush_written = [&] {
        (void)scratch.writer->flush();
        if (replies) send_lent(*replies);
    };
    int failures = 0;
    while (!stop.stop_requested()) {
        auto received = receive(buffers.spans, buffers.sizes, buffers.endpoints, flush_written);
        if (!received) {
            if (received.error().kind == Error::Kind::closed) break;
            log_.verbose("Failed to receive Open packet: " + received.error().text);
            if (received.error().kind == Error::Kind::permanent) break;
            if (++failures > kMaxReceiveFailures) break;
            pause_for(stop,
                      std::chrono::duration_cast<std::chrono::milliseconds>(kReceiveRetryPause));
            continue;
        }
        failures = 0;
        receive_batch(buffers, *received, scratch);
        if (replies) send_lent(*replies);
    }
    flush_written();
    log_.verbose("Routine: receive incoming Open - stopped");
}

std::int64_t DeviceImpl::run_due_timers(TimePoint now) {
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lock(peers_mu_);
        peers.reserve(peers_.size());
        for (auto& [key, peer] : peers_) peers.push_back(peer);
    }
    std::int64_t earliest = 0;
    for (auto& peer : peers) {
        std::int64_t next = timers::run_due(*peer, now);
        if (next != 0 && (earliest == 0 || next < earliest)) earliest = next;
    }
    return earliest;
}

}  // namespace wg
