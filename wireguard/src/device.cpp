#include "device.hpp"

namespace wg {
namespace {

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
      sessions_(indices_, log_),
      sender_(*tun_, *bind_, peers_, indices_, log_, *clock_),
      handshakes_(identity_, peers_, indices_, *bind_, sender_, sessions_, log_, *clock_),
      receiver_(*tun_, *bind_, peers_, indices_, handshakes_.queue(), sender_, sessions_, log_,
                *clock_),
      configuration_(peers_, identity_, *bind_, sender_, sessions_, log_, *this) {
    timers_ = std::make_unique<TimerThread>(clock_,
                                            [this](TimePoint now) { return run_due_timers(now); });
    handshake_thread_ = std::jthread([this](std::stop_token stop) { handshakes_.run(stop); });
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
    for (auto& peer : peers_.snapshot()) {
        sessions_.start(*peer);
        if (peer->persistent_keepalive.load() > 0) sender_.send_keepalive(*peer);
    }
    return {};
}

void DeviceImpl::down_locked() {
    for (auto& peer : peers_.snapshot()) sessions_.stop(*peer);
    close_bind_locked();
    state_ = State::down;
}

std::expected<void, Error> DeviceImpl::update_bind_locked() {
    close_bind_locked();
    auto opened = bind_->open(configuration_.listen_port());
    if (!opened) return std::unexpected(opened.error());
    if (const std::uint32_t mark = configuration_.fwmark(); mark != 0) {
        if (auto marked = bind_->set_mark(mark); !marked) {
            close_bind_locked();
            return std::unexpected(marked.error());
        }
    }
    bound_port_ = opened->port;
    for (auto& receive : opened->receivers) {
        receivers_.emplace_back([this, receive = std::move(receive)](std::stop_token stop) {
            receiver_.run(stop, receive);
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

std::shared_ptr<Peer> DeviceImpl::make_peer(const PublicKey& key, const StaticIdentity& local) {
    return std::make_shared<Peer>(*this, key, local);
}

std::expected<void, Error> DeviceImpl::ipc_set(std::string_view config) {
    std::lock_guard ipc_guard(ipc_mu_);
    std::lock_guard state_guard(state_mu_);
    return configuration_.apply(config);
}

std::expected<SecretText, Error> DeviceImpl::ipc_get() {
    std::lock_guard ipc_guard(ipc_mu_);
    std::uint16_t port = 0;
    {
        std::lock_guard state_guard(state_mu_);
        port = state_ == State::up ? bound_port_ : configuration_.listen_port();
    }
    return configuration_.status(port);
}

void DeviceImpl::send_waiting() {
    sender_.send_waiting();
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
    for (auto& [key, peer] : peers_.remove_all()) sessions_.retire(*peer);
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

void DeviceImpl::tun_reader(std::stop_token stop) {
    // The reader closes the device itself when its packet device ends first.
    if (sender_.read_packets(stop) && !closing_.load()) close();
}

std::int64_t DeviceImpl::run_due_timers(TimePoint now) {
    std::int64_t earliest = 0;
    for (auto& peer : peers_.snapshot()) {
        std::int64_t next = timers::run_due(*peer, now);
        if (next != 0 && (earliest == 0 || next < earliest)) earliest = next;
    }
    return earliest;
}

}  // namespace wg
