// The engine's data path end to end on one thread each way, 1,420-byte
// packets: the packet-device reader (route, seal in place, one transport call
// per batch) and the receive thread (open in place, replay window, allowed
// source, one packet-device call per batch), beside raw libcrypto
// ChaCha20-Poly1305 sealing and opening the same size in the same run. The
// device figures are bytes per second of process CPU time (the work runs on
// the device's own threads), so they read as throughput per core and compare
// directly with the raw figures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "secret.hpp"
#include "uapi_text.hpp"
#include "wg/device.hpp"
#include "x25519.hpp"

namespace {

constexpr std::size_t kPacket = 1420;
constexpr std::size_t kBatchPackets = 1024;
constexpr int kDecryptIterations = 40;

class BenchEndpoint final : public wg::Endpoint {
  public:
    explicit BenchEndpoint(int side) : side_(side) {}
    int side() const { return side_; }
    void clear_src() override {}
    std::vector<std::uint8_t> dst_to_bytes() const override {
        return {127, 0, 0, 1, 0, static_cast<std::uint8_t>(side_)};
    }
    std::string dst_to_string() const override { return "127.0.0.1:" + std::to_string(side_); }
    std::string dst_ip() const override { return "127.0.0.1"; }
    std::string src_ip() const override { return {}; }
    std::string src_to_string() const override { return {}; }

  private:
    int side_;
};

/// Two transport ends joined in memory. Each end can instead count what it
/// sends (sink), keep copies of it (capture), or be fed captured datagrams.
struct Link;

class BenchBind final : public wg::Bind {
  public:
    enum class Mode { deliver, sink, capture };
    BenchBind(Link& link, int side) : link_(link), side_(side) {}

    std::expected<void, wg::Error> close() override;
    std::expected<wg::OpenResult, wg::Error> open(std::uint16_t port) override;
    std::expected<std::shared_ptr<wg::Endpoint>, wg::Error> parse_endpoint(
        std::string_view) override {
        return std::make_shared<BenchEndpoint>(1 - side_);
    }
    std::expected<void, wg::Error> send(std::span<const std::span<const std::byte>> datagrams,
                                        const wg::Endpoint& to) override;
    std::expected<void, wg::Error> set_mark(std::uint32_t) override { return {}; }
    std::size_t batch_size() const override { return 64; }

    std::atomic<Mode> mode{Mode::deliver};

  private:
    Link& link_;
    int side_;
};

struct Link {
    struct End {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::vector<std::byte>> queue;
        const std::vector<std::vector<std::byte>>* replay = nullptr;
        std::size_t replay_pos = 0;
        std::size_t replay_end = 0;
        bool open = false;
    };
    std::array<End, 2> ends;
    std::array<std::shared_ptr<wg::Endpoint>, 2> from{std::make_shared<BenchEndpoint>(0),
                                                      std::make_shared<BenchEndpoint>(1)};

    std::mutex sink_mu;
    std::condition_variable sink_cv;
    std::size_t sunk = 0;
    std::size_t sink_target = 0;  // wake the waiting benchmark only when reached
    std::vector<std::vector<std::byte>> captured;
};

std::expected<void, wg::Error> BenchBind::close() {
    auto& end = link_.ends[static_cast<std::size_t>(side_)];
    std::lock_guard guard(end.mu);
    end.open = false;
    end.cv.notify_all();
    return {};
}

std::expected<wg::OpenResult, wg::Error> BenchBind::open(std::uint16_t port) {
    auto& end = link_.ends[static_cast<std::size_t>(side_)];
    {
        std::lock_guard guard(end.mu);
        end.open = true;
    }
    wg::OpenResult result;
    result.port = port;
    Link* link = &link_;
    int peer_side = 1 - side_;
    result.receivers.push_back(
        [&end, link, peer_side](
            std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
            std::span<std::shared_ptr<wg::Endpoint>> eps,
            const wg::BeforeWaiting& before_waiting) -> std::expected<std::size_t, wg::Error> {
            std::unique_lock lock(end.mu);
            if (end.open && end.queue.empty() && end.replay_pos >= end.replay_end) {
                lock.unlock();
                before_waiting();
                lock.lock();
            }
            end.cv.wait(lock, [&] {
                return !end.open || !end.queue.empty() || end.replay_pos < end.replay_end;
            });
            if (!end.open)
                return std::unexpected(wg::Error::closed("use of closed network connection"));
            std::size_t n = 0;
            while (n < bufs.size() && end.replay_pos < end.replay_end) {
                const auto& d = (*end.replay)[end.replay_pos++];
                std::memcpy(bufs[n].data(), d.data(), d.size());  // what a socket read copies
                sizes[n] = d.size();
                eps[n] = link->from[static_cast<std::size_t>(peer_side)];
                ++n;
            }
            while (n < bufs.size() && !end.queue.empty()) {
                auto& d = end.queue.front();
                std::memcpy(bufs[n].data(), d.data(), d.size());
                sizes[n] = d.size();
                eps[n] = link->from[static_cast<std::size_t>(peer_side)];
                end.queue.pop_front();
                ++n;
            }
            return n;
        });
    return result;
}

std::expected<void, wg::Error> BenchBind::send(
    std::span<const std::span<const std::byte>> datagrams, const wg::Endpoint&) {
    Mode m = mode.load();
    if (m == Mode::deliver) {
        auto& end = link_.ends[static_cast<std::size_t>(1 - side_)];
        std::lock_guard guard(end.mu);
        for (auto d : datagrams) end.queue.emplace_back(d.begin(), d.end());
        end.cv.notify_all();
        return {};
    }
    std::lock_guard guard(link_.sink_mu);
    if (m == Mode::capture)
        for (auto d : datagrams) link_.captured.emplace_back(d.begin(), d.end());
    link_.sunk += datagrams.size();
    if (link_.sunk >= link_.sink_target) link_.sink_cv.notify_all();
    return {};
}

/// A packet device that hands out copies of one IPv4 packet while it has a
/// budget, and counts the packets written to it.
class BenchTun final : public wg::TunDevice {
  public:
    BenchTun(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) : packet_(kPacket) {
        packet_[0] = std::byte{0x45};
        packet_[2] = static_cast<std::byte>(kPacket >> 8);
        packet_[3] = static_cast<std::byte>(kPacket & 0xff);
        packet_[9] = std::byte{17};
        for (std::size_t i = 0; i < 4; ++i) {
            packet_[12 + i] = static_cast<std::byte>(src[i]);
            packet_[16 + i] = static_cast<std::byte>(dst[i]);
        }
    }
    void add_budget(std::size_t packets) {
        std::lock_guard guard(mu_);
        budget_ += packets;
        cv_.notify_all();
    }
    void wait_written(std::size_t total) {
        std::unique_lock lock(mu_);
        written_target_ = total;
        cv_.wait(lock, [&] { return written_ >= total; });
    }
    std::size_t written() {
        std::lock_guard guard(mu_);
        return written_;
    }

    std::expected<std::size_t, wg::Error> read(std::span<const std::span<std::byte>> bufs,
                                               std::span<std::size_t> sizes,
                                               std::size_t offset) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || budget_ > 0; });
        if (closed_) return std::unexpected(wg::Error::closed("file already closed"));
        std::size_t n = std::min(budget_, bufs.size());
        budget_ -= n;
        lock.unlock();
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(bufs[i].data() + offset, packet_.data(), kPacket);
            sizes[i] = kPacket;
        }
        return n;
    }
    std::expected<std::size_t, wg::Error> write(std::span<const std::span<const std::byte>> packets,
                                                std::size_t) override {
        std::lock_guard guard(mu_);
        written_ += packets.size();
        if (written_ >= written_target_) cv_.notify_all();
        return packets.size();
    }
    std::expected<int, wg::Error> mtu() override { return 1420; }
    std::optional<wg::TunEvent> next_event(std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        return std::nullopt;
    }
    std::expected<void, wg::Error> close() override {
        std::lock_guard guard(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    std::size_t batch_size() const override { return 64; }

  private:
    std::vector<std::byte> packet_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t budget_ = 0;
    std::size_t written_ = 0;
    std::size_t written_target_ = 0;
    bool closed_ = false;
};

/// CPU time of the whole process, in seconds: the device threads do the work
/// while the benchmark thread waits, so this is the cost on one core.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Two devices with a session between them: `a` sends, `b` receives.
struct Rig {
    Rig() {
        auto key_a = wg::generate_private_key().value();
        auto key_b = wg::generate_private_key().value();
        auto pub_a = wg::public_key_of(key_a).value();
        auto pub_b = wg::public_key_of(key_b).value();
        a = wg::Device::create(tun_a, bind_a, wg::Logger());
        b = wg::Device::create(tun_b, bind_b, wg::Logger());
        (void)b->ipc_set("private_key=" + wg::to_hex(key_b.view()) +
                         "\nlisten_port=1\npublic_key=" + wg::to_hex(pub_a) +
                         "\nallowed_ip=10.0.0.1/32\n");
        (void)a->ipc_set(
            "private_key=" + wg::to_hex(key_a.view()) + "\npublic_key=" + wg::to_hex(pub_b) +
            "\nendpoint=b:1\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n");
        (void)b->up();
        (void)a->up();
        // The first packets complete the handshake and confirm the session at b.
        tun_a->add_budget(1);
        tun_b->wait_written(1);
    }
    ~Rig() {
        a->close();
        b->close();
    }

    /// Seals and sends `count` packets from a; returns when the transport has taken them all.
    void encrypt(std::size_t count) {
        std::unique_lock lock(link.sink_mu);
        std::size_t target = link.sunk + count;
        link.sink_target = target;
        lock.unlock();
        tun_a->add_budget(count);
        lock.lock();
        link.sink_cv.wait(lock, [&] { return link.sunk >= target; });
    }

    Link link;
    std::shared_ptr<BenchBind> bind_a = std::make_shared<BenchBind>(link, 0);
    std::shared_ptr<BenchBind> bind_b = std::make_shared<BenchBind>(link, 1);
    std::shared_ptr<BenchTun> tun_a = std::make_shared<BenchTun>(
        std::array<std::uint8_t, 4>{10, 0, 0, 1}, std::array<std::uint8_t, 4>{10, 0, 0, 2});
    std::shared_ptr<BenchTun> tun_b = std::make_shared<BenchTun>(
        std::array<std::uint8_t, 4>{10, 0, 0, 2}, std::array<std::uint8_t, 4>{10, 0, 0, 1});
    std::unique_ptr<wg::Device> a;
    std::unique_ptr<wg::Device> b;
};

// The raw libcrypto seal reference is BM_LibcryptoSeal, in the same binary and run.

void BM_DataPathRawOpen(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    std::array<std::uint8_t, 12> nonce{};
    std::vector<std::uint8_t> sealed(kPacket + 16, 0xab);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, sealed.data(), static_cast<int>(kPacket));
    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kPacket, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kPacket);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(dctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    std::vector<std::uint8_t> buffer(kPacket + 16);
    bool ok = true;
    for (auto _ : state) {
        std::memcpy(buffer.data(), sealed.data(),
                    buffer.size());  // opening in place spends the input
        EVP_DecryptInit_ex(dctx.get(), nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(dctx.get(), buffer.data(), &len, buffer.data(),
                          static_cast<int>(kPacket));
        EVP_CIPHER_CTX_ctrl(dctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, buffer.data() + kPacket);
        ok = ok && EVP_DecryptFinal_ex(dctx.get(), buffer.data() + kPacket, &len) == 1;
        benchmark::DoNotOptimize(buffer.data());
    }
    if (!ok) state.SkipWithError("raw open failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_DataPathRawOpen);

// The reader thread: kBatchPackets packets per iteration from the packet
// device through routing and sealing to the transport.
void BM_DataPathDeviceEncrypt(benchmark::State& state) {
    Rig rig;
    rig.bind_a->mode = BenchBind::Mode::sink;
    for (auto _ : state) {
        double start = process_cpu_seconds();
        rig.encrypt(kBatchPackets);
        state.SetIterationTime(process_cpu_seconds() - start);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * kBatchPackets * kPacket));
}
BENCHMARK(BM_DataPathDeviceEncrypt)->UseManualTime()->Unit(benchmark::kMillisecond);

// The receive thread: kBatchPackets sealed datagrams per iteration through
// opening, replay and source checks to the packet device.
void BM_DataPathDeviceDecrypt(benchmark::State& state) {
    Rig rig;
    rig.bind_a->mode = BenchBind::Mode::capture;
    rig.encrypt(kBatchPackets * kDecryptIterations);
    auto& end = rig.link.ends[1];
    std::size_t written = rig.tun_b->written();
    for (auto _ : state) {
        double start = process_cpu_seconds();
        {
            std::lock_guard guard(end.mu);
            end.replay = &rig.link.captured;
            end.replay_end = std::min(end.replay_end + kBatchPackets, rig.link.captured.size());
            end.cv.notify_all();
        }
        written += kBatchPackets;
        rig.tun_b->wait_written(written);
        state.SetIterationTime(process_cpu_seconds() - start);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * kBatchPackets * kPacket));
}
BENCHMARK(BM_DataPathDeviceDecrypt)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDecryptIterations);

}  // namespace
