// A model-based congestion controller: it measures the path's bottleneck
// bandwidth (the largest delivery rate of the last two probing cycles) and
// its round-trip time without queues (the shortest sample of the last ten
// seconds), paces at the bandwidth and keeps about two bandwidth-delay
// products in flight. A random loss changes neither, so a lossy path is not
// mistaken for a congested one; a round losing more than 2% of its data
// while probing caps what may be in flight.
//
//   startup     pace at 2.77x the bandwidth (the flight doubles each round)
//               until three rounds pass without the bandwidth growing by a
//               quarter (rounds a recovery held do not count), or a round
//               loses too much (a timeout always does, and ends it at once):
//               the pipe is full.
//   drain       pace at 0.35x until the flight is down to one
//               bandwidth-delay product: the queue startup built is gone.
//   probe down  pace at 0.9x until the flight is one product (or the loss
//               cap's headroom): leaves room for other flows.
//   cruise      pace at the bandwidth, until it is time to probe again (2 to
//               3 s after the last probe, or as many rounds as a Reno flow
//               with this window would take to grow a segment per product).
//   refill      one round at the bandwidth with the flight back at one
//               product, so a probe starts from a full pipe.
//   probe up    pace at 1.25x with room for 2.25 products, the flight
//               raised from the window it began with by one segment, two,
//               four... a round, until it reaches 1.25 products and a round
//               has passed (the bandwidth is re-measured) or the round loses
//               too much (a timeout ends it at once).
//   probe rtt   when no sample has matched the shortest round trip for ten
//               seconds, half a product in flight for 200 ms and a round,
//               so the queues drain and the path's own delay shows again.
//
// Loss recovery is the connection's: duplicate acknowledgements, a
// recovery quota proportional to what is delivered, timeouts. The
// controller keeps its window through a fast recovery (the quota holds the
// flight), and after a timeout starts again from one segment with its
// model intact.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "tcp/congestion_control.hpp"
#include "tcp/slow_start_exit.hpp"

namespace tcpip::tcp {

namespace {

using namespace std::chrono_literals;
using Duration = CongestionControl::Clock::duration;
using TimePoint = CongestionControl::Clock::time_point;

constexpr double kStartupPacingGain = 2.77;
constexpr double kStartupCwndGain = 2.0;
constexpr double kDrainPacingGain = 0.35;
constexpr double kProbeDownPacingGain = 0.9;
constexpr double kProbeUpPacingGain = 1.25;
constexpr double kCwndGain = 2.0;
constexpr double kProbeUpCwndGain = 2.25;
constexpr double kProbeRttCwndGain = 0.5;
/// Paced a little under the estimate, so the bottleneck's queue drains.
constexpr double kPacingMargin = 0.01;
/// Startup ends once the bandwidth grows by less than this ...
constexpr double kFullBandwidthGrowth = 1.25;
/// ... for this many rounds.
constexpr int kFullBandwidthRounds = 3;
/// A round losing more than this share of its data was too much.
constexpr double kLossThreshold = 0.02;
/// Startup also needs this many losses in the round to call it too much.
constexpr std::uint64_t kStartupLossEvents = 6;
/// The loss cap is this share of the flight where the loss came.
constexpr double kBeta = 0.7;
/// Cruising keeps this share of the loss cap free.
constexpr double kHeadroom = 0.15;
constexpr Duration kMinRttWindow = 10s;
constexpr Duration kProbeRttDuration = 200ms;
constexpr Duration kProbeWaitBase = 2s;
constexpr std::uint32_t kMinCwndSegments = 4;
/// Reno-coexistence bound on the rounds between probes.
constexpr std::uint32_t kMaxRoundsBetweenProbes = 63;
constexpr std::uint32_t kMaxWindow = 1u << 30;

enum class Mode { startup, drain, probe_down, cruise, refill, probe_up, probe_rtt };

/// Each mode's pace and window, as multiples of the bandwidth and of the
/// bandwidth-delay product, in the order of Mode.
struct Gains {
    double pacing;
    double cwnd;
};
constexpr std::array<Gains, 7> kGains{{
    {kStartupPacingGain, kStartupCwndGain},
    {kDrainPacingGain, kCwndGain},
    {kProbeDownPacingGain, kCwndGain},
    {1.0, kCwndGain},  // cruise
    {1.0, kCwndGain},  // refill
    {kProbeUpPacingGain, kProbeUpCwndGain},
    {1.0, kProbeRttCwndGain},
}};

class Bbr final : public CongestionControl {
  public:
    explicit Bbr(std::uint32_t mss)
        : mss_(mss), cwnd_(std::min(4 * mss, std::max(2 * mss, 4380u))) {}

    std::uint32_t cwnd() const override { return cwnd_; }
    // Recovery's quota aims at the window itself: a loss is no reason to
    // shrink the flight.
    std::uint32_t ssthresh() const override { return cwnd_; }
    bool in_slow_start() const override { return mode_ == Mode::startup; }

    double pacing_rate(Clock::duration srtt) const override {
        if (pacing_rate_ > 0) return pacing_rate_;
        // No delivery measured yet: the initial window over the round trip,
        // at startup's gain.
        const double rtt = std::chrono::duration<double>(std::max<Duration>(srtt, 1ms)).count();
        return kStartupPacingGain * cwnd_ / rtt;
    }

    void on_delivery(const RateSample& sample, std::uint32_t flight, TimePoint now) override {
        flight_ = flight;
        delivered_in_round_ += sample.newly_delivered;
        if (sample.valid()) take_bandwidth(sample);
        update_mode(now);
        update_pacing_rate();
        update_target();
    }

    void on_rtt_sample(Clock::duration rtt, Clock::time_point now) override {
        if (mode_ == Mode::startup) queue_watch_.on_rtt_sample(rtt);
        if (!min_rtt_ || rtt <= *min_rtt_ || now - min_rtt_at_ > kMinRttWindow) {
            min_rtt_ = rtt;
            min_rtt_at_ = now;
        }
    }

    void on_round_start() override {
        ++rounds_;
        ++rounds_since_probe_;
        round_started_ = true;
        judge_round_losses();
        if (mode_ == Mode::startup) check_full_pipe(recovery_in_round_);
        recovery_in_round_ = in_recovery_;
        if (mode_ == Mode::probe_up) raise_probe_ceiling();
        lost_in_round_ = 0;
        loss_events_in_round_ = 0;
        flight_at_loss_ = 0;
        delivered_in_round_ = 0;
        update_mode(latest_);
        update_pacing_rate();
        update_target();
    }

    void on_ack(std::uint32_t acked, std::uint32_t flight, Clock::time_point now,
                Clock::duration) override {
        latest_ = now;
        flight_ = flight;
        if (mode_ == Mode::probe_rtt) {
            cwnd_ = std::max(probe_rtt_cwnd(), min_cwnd());
            return;
        }
        // Grows by what was delivered: up to the target once the pipe is
        // known to be full (and down to it when the target fell); before
        // that, only while below it, so startup's flight stays within twice
        // what the path has been seen to carry.
        const std::uint32_t grown = std::min(cwnd_ + acked, kMaxWindow);
        if (full_pipe_) {
            cwnd_ = std::min(grown, target_);
        } else if (cwnd_ < target_) {
            cwnd_ = grown;
        }
        cwnd_ = std::max(cwnd_, min_cwnd());
    }

    void on_enter_recovery(std::uint32_t flight) override {
        // Startup goes on: on a path with random loss the first loss comes
        // at a fraction of the bandwidth. A window does not grow while its
        // recovery lasts, and a round that lost too much ends startup when
        // it ends (judge_round_losses).
        note_loss(mss_, flight);
        in_recovery_ = true;
        recovery_in_round_ = true;
    }
    void on_lost(std::uint32_t bytes) override { note_loss(bytes, flight_); }
    void on_exit_recovery(std::uint32_t) override {
        cwnd_ = std::max(cwnd_, prior_cwnd_.value_or(cwnd_));
        prior_cwnd_.reset();
        in_recovery_ = false;
    }

    void on_timeout(std::uint32_t flight) override {
        // Every segment in flight is taken for lost, each a loss of its own:
        // a timeout in startup is a queue's overflow (or an outage), and
        // startup ends with the round, rather than going on at its pace
        // through the go-back-N that follows.
        note_loss(std::max(flight, mss_), flight, std::max<std::uint32_t>(flight / mss_, 1));
        // Judged at once, not when the round ends: the round began before
        // the timeout, and its end waits on the go-back-N's repairs, rounds
        // of the startup's or the probe's pace that overflowed the queue
        // again and timed out again.
        judge_round_losses();
        update_pacing_rate();
        update_target();
        if (!prior_cwnd_) prior_cwnd_ = cwnd_;
        cwnd_ = mss_;
        in_recovery_ = false;
    }

    void restore(const Saved& saved) override {
        cwnd_ = saved.cwnd;
        prior_cwnd_.reset();
        in_recovery_ = false;
    }

  private:
    std::uint32_t min_cwnd() const { return kMinCwndSegments * mss_; }

    double bandwidth() const { return std::max(bw_[0], bw_[1]); }

    /// The bandwidth-delay product times `gain`, in bytes; before both are
    /// measured, the window as it is.
    std::uint32_t bdp(double gain) const {
        if (!min_rtt_ || bandwidth() <= 0) return cwnd_;
        const double bytes = gain * bandwidth() * std::chrono::duration<double>(*min_rtt_).count();
        return static_cast<std::uint32_t>(std::min<double>(bytes, kMaxWindow));
    }

    std::uint32_t probe_rtt_cwnd() const { return bdp(kProbeRttCwndGain); }

    /// The largest delivery rate of this cycle and the last; a sample from
    /// data the application held back counts only when it beats them.
    void take_bandwidth(const RateSample& sample) {
        const double rate = sample.bytes_per_second();
        if (sample.app_limited && rate < bandwidth()) return;
        bw_[cycle_ % 2] = std::max(bw_[cycle_ % 2], rate);
    }

    /// `bytes` lost from a flight of `flight`, in `events` losses.
    void note_loss(std::uint32_t bytes, std::uint32_t flight, std::uint32_t events = 1) {
        lost_in_round_ += bytes;
        loss_events_in_round_ += events;
        flight_at_loss_ = std::max(flight_at_loss_, flight);
        if (!prior_cwnd_) prior_cwnd_ = cwnd_;
    }

    bool round_lost_too_much() const {
        const double sent = static_cast<double>(delivered_in_round_ + lost_in_round_);
        return sent > 0 && static_cast<double>(lost_in_round_) > kLossThreshold * sent;
    }

    /// At the end of a round: too much lost while probing caps the flight
    /// and ends the probe. The cap comes from the flight the losses were
    /// found in, not the flight now: after a timeout the flight starts again
    /// from one segment, and a cap from it would hold the connection at a
    /// few segments for seconds. Nor does it fall below 0.7 of the model's
    /// product.
    void judge_round_losses() {
        if (!round_lost_too_much()) return;
        const std::uint32_t at_loss = std::max(flight_at_loss_, flight_);
        const auto cap =
            std::max({min_cwnd(), static_cast<std::uint32_t>(kBeta * at_loss), bdp(kBeta)});
        if (mode_ == Mode::startup) {
            if (loss_events_in_round_ < kStartupLossEvents) return;
            inflight_cap_ = std::max(bdp(1.0), cap);
            full_pipe_ = true;
            enter(Mode::drain);
        } else if (mode_ == Mode::probe_up) {
            inflight_cap_ = cap;
            enter_probe_down();
        }
    }

    /// Startup: three rounds without a quarter more bandwidth, or a round
    /// trip rising as a queue builds somewhere on the path (before it
    /// overflows: a burst of losses costs a round trip each to repair).
    /// `held`: a recovery, which keeps the window from growing, lasted into
    /// the round that ends.
    void check_full_pipe(bool held) {
        queue_watch_.on_round_start();
        if (queue_watch_.phase() != SlowStartExit::Phase::slow_start) {
            full_pipe_ = true;
            enter(Mode::drain);
            return;
        }
        const double bw = bandwidth();
        if (bw >= full_bw_ * kFullBandwidthGrowth) {
            full_bw_ = bw;
            full_bw_rounds_ = 0;
            return;
        }
        // A round whose window a recovery held could not grow the rate: no
        // sign of a full pipe, on a path whose random losses keep a recovery
        // going most rounds.
        if (held) return;
        if (++full_bw_rounds_ >= kFullBandwidthRounds) {
            full_pipe_ = true;
            enter(Mode::drain);
        }
    }

    void update_mode(TimePoint now) {
        latest_ = now;
        if (mode_ != Mode::probe_rtt && mode_ != Mode::startup && min_rtt_ &&
            now - min_rtt_at_ > kMinRttWindow) {
            enter(Mode::probe_rtt);
            probe_rtt_done_at_.reset();
        }
        switch (mode_) {
            case Mode::startup:
                break;
            case Mode::drain:
                if (flight_ <= bdp(1.0)) enter_probe_down();
                break;
            case Mode::probe_down:
                if (flight_ <= std::min(bdp(1.0), cruise_cap())) enter(Mode::cruise);
                if (mode_ == Mode::cruise && time_to_probe(now)) enter(Mode::refill);
                break;
            case Mode::cruise:
                if (time_to_probe(now)) enter(Mode::refill);
                break;
            case Mode::refill:
                if (round_started_) {
                    probe_ceiling_ = std::max(cwnd_, min_cwnd());
                    probe_up_rounds_ = 0;
                    enter(Mode::probe_up);
                }
                break;
            case Mode::probe_up:
                if (round_started_ && flight_ >= bdp(kProbeUpPacingGain)) {
                    // The probe filled the pipe without too much loss: the cap
                    // was too low.
                    if (inflight_cap_ && flight_ > *inflight_cap_) inflight_cap_.reset();
                    enter_probe_down();
                }
                break;
            case Mode::probe_rtt:
                run_probe_rtt(now);
                break;
        }
        round_started_ = false;
    }

    void run_probe_rtt(TimePoint now) {
        if (!probe_rtt_done_at_) {
            if (flight_ > std::max(probe_rtt_cwnd(), min_cwnd())) return;
            probe_rtt_done_at_ = now + kProbeRttDuration;
            probe_rtt_round_ = rounds_;
            return;
        }
        if (now < *probe_rtt_done_at_ || rounds_ == probe_rtt_round_) return;
        min_rtt_at_ = now;
        cwnd_ = std::max(cwnd_, prior_cwnd_.value_or(cwnd_));
        prior_cwnd_.reset();
        enter_probe_down();
    }

    bool time_to_probe(TimePoint now) const {
        const std::uint32_t reno_rounds =
            std::min(kMaxRoundsBetweenProbes, std::max<std::uint32_t>(bdp(1.0) / mss_, 1));
        return now - cycle_start_ >= probe_wait_ || rounds_since_probe_ >= reno_rounds;
    }

    std::uint32_t cruise_cap() const {
        if (!inflight_cap_) return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>((1 - kHeadroom) * *inflight_cap_);
    }

    void enter_probe_down() {
        // A new cycle: the older half of the bandwidth filter is forgotten.
        ++cycle_;
        bw_[cycle_ % 2] = 0;
        cycle_start_ = latest_;
        rounds_since_probe_ = 0;
        std::uniform_int_distribution<int> extra_ms(0, 1000);
        probe_wait_ = kProbeWaitBase + std::chrono::milliseconds(extra_ms(random_));
        enter(Mode::probe_down);
    }

    void enter(Mode mode) {
        if (mode == Mode::probe_rtt && !prior_cwnd_) prior_cwnd_ = cwnd_;
        mode_ = mode;
    }

    double pacing_gain() const { return kGains[static_cast<std::size_t>(mode_)].pacing; }
    double cwnd_gain() const { return kGains[static_cast<std::size_t>(mode_)].cwnd; }

    void update_pacing_rate() {
        const double bw = bandwidth();
        if (bw <= 0) return;
        const double rate = pacing_gain() * bw * (1 - kPacingMargin);
        // Startup never slows down on a smaller sample.
        if (full_pipe_ || rate > pacing_rate_) pacing_rate_ = rate;
    }

    /// Each round of a probe that its ceiling held back raises the ceiling
    /// by twice the last round's step, from one segment above the window
    /// the probe began with: a probe finds what the path takes a little at a
    /// time, instead of pouring a quarter more each round into a queue that
    /// may overflow by thousands of segments at once.
    void raise_probe_ceiling() {
        if (flight_ + mss_ < probe_ceiling_) return;
        const std::uint64_t step = static_cast<std::uint64_t>(mss_) << probe_up_rounds_;
        probe_ceiling_ =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(probe_ceiling_ + step, kMaxWindow));
        probe_up_rounds_ = std::min(probe_up_rounds_ + 1, 20u);
    }

    void update_target() {
        std::uint32_t target = std::max(bdp(cwnd_gain()), min_cwnd());
        if (mode_ == Mode::probe_up) target = std::min(target, probe_ceiling_);
        if (inflight_cap_ && mode_ != Mode::probe_up) target = std::min(target, *inflight_cap_);
        if (mode_ == Mode::cruise) target = std::min(target, std::max(cruise_cap(), min_cwnd()));
        target_ = std::max(target, min_cwnd());
        if (mode_ == Mode::probe_rtt) cwnd_ = std::min(cwnd_, std::max(target_, min_cwnd()));
    }

    const std::uint32_t mss_;
    std::uint32_t cwnd_;
    std::uint32_t target_ = 0;
    std::uint32_t flight_ = 0;
    Mode mode_ = Mode::startup;
    bool full_pipe_ = false;
    double pacing_rate_ = 0;
    /// The largest delivery rate of this cycle and of the last, bytes/s.
    std::array<double, 2> bw_{};
    std::uint64_t cycle_ = 0;
    TimePoint cycle_start_{};
    Duration probe_wait_ = kProbeWaitBase;
    std::optional<Duration> min_rtt_;
    TimePoint min_rtt_at_{};
    TimePoint latest_{};
    std::uint64_t rounds_ = 0;
    std::uint32_t rounds_since_probe_ = 0;
    bool round_started_ = false;
    double full_bw_ = 0;
    int full_bw_rounds_ = 0;
    /// A recovery is going on, and one went on at some point of this round.
    bool in_recovery_ = false;
    bool recovery_in_round_ = false;
    /// Watches startup's round trips for a queue building.
    SlowStartExit queue_watch_;
    std::uint64_t delivered_in_round_ = 0;
    std::uint64_t lost_in_round_ = 0;
    std::uint64_t loss_events_in_round_ = 0;
    /// The largest flight a loss of this round was found in.
    std::uint32_t flight_at_loss_ = 0;
    /// The most the flight may be, set by a round that lost too much.
    std::optional<std::uint32_t> inflight_cap_;
    /// The most a probe may have in flight this round, and how many rounds
    /// raised it.
    std::uint32_t probe_ceiling_ = 0;
    std::uint32_t probe_up_rounds_ = 0;
    /// The window before a loss or probe round trip cut it.
    std::optional<std::uint32_t> prior_cwnd_;
    std::optional<TimePoint> probe_rtt_done_at_;
    std::uint64_t probe_rtt_round_ = 0;
    std::minstd_rand random_{
        static_cast<std::uint_fast32_t>(reinterpret_cast<std::uintptr_t>(this) >> 4)};
};

}  // namespace

std::unique_ptr<CongestionControl> make_bbr(std::uint32_t mss) {
    return std::make_unique<Bbr>(mss);
}

}  // namespace tcpip::tcp
