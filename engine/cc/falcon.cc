#include "engine/cc/falcon.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarlume {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;
constexpr double kLowestRate = 62'500;       // 0.5 Mbit/s
constexpr double kWireScale = 1500.0 / 1472;  // payload bytes to a full datagram's wire size
constexpr size_t kLossRounds = 20;
constexpr size_t kRoundMaxHistory = 30;
constexpr size_t kRoundMaxFullGain = 10;
constexpr size_t kRateHistory = 4096;
constexpr size_t kOwdSamples = 4096;
constexpr uint64_t kLossRoundPackets = 50;

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

template <class T>
void push_bounded(Ring<T>& ring, T v, size_t limit) {
  // Dropping first keeps the ring at `limit` slots.
  while (!ring.empty() && ring.size() >= limit) ring.pop_front();
  ring.push_back(std::move(v));
}

// The wrapping 32-bit clock as a running 64-bit one; the first value reads 0.
void unwrap(std::optional<uint32_t>& last, int64_t& unwrapped, uint32_t wrapped) {
  if (last) unwrapped += static_cast<int32_t>(wrapped - *last);
  last = wrapped;
}

// How many entries of a time-ordered ring lie at or before t, by bisection.
template <class R>
size_t entries_through(const R& ring, uint64_t t) {
  size_t lo = 0, hi = ring.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ring[mid].at_ns <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

std::string_view falcon_phase_name(FalconPhase phase) {
  switch (phase) {
    case FalconPhase::Startup: return "Startup";
    case FalconPhase::Drain: return "Drain";
    case FalconPhase::Cruise: return "Cruise";
    case FalconPhase::Compete: return "Compete";
    case FalconPhase::Fixed: return "Fixed";
  }
  return "Startup";
}

Falcon::Falcon(FalconConfig config, std::shared_ptr<const std::atomic<uint64_t>> rate_cap)
    : config_(config), rate_cap_(std::move(rate_cap)) {
  if (config_.lanes == 0) config_.lanes = 1;
  if (config_.policy == RatePolicy::Fixed) {
    rate_ = config_.max_rate;
    phase_ = FalconPhase::Fixed;
  } else {
    const double start = std::isnan(config_.start_rate) ? config_.min_rate : config_.start_rate;
    rate_ = std::min(config_.max_rate, std::max({config_.min_rate, start, 125'000.0}));
    phase_ = FalconPhase::Startup;
  }
}

double Falcon::clamp_rate(double r) const {
  const double floor = std::max(config_.min_rate, kLowestRate);
  double ceiling = config_.max_rate;
  if (rate_cap_) {
    const uint64_t cap = rate_cap_->load(std::memory_order_relaxed);
    if (cap != 0) {
      ceiling = std::min(ceiling, static_cast<double>(cap) / static_cast<double>(config_.lanes));
    }
  }
  const double low = std::min(floor, ceiling);
  // A rate gone NaN paces at the floor rather than at full speed.
  if (std::isnan(r)) r = low;
  return std::min(ceiling, std::max(r, low));
}

double Falcon::pacing_rate() const { return clamp_rate(rate_ * gain_); }

double Falcon::btl_bw() const {
  double best = round_max_delivery_ > 0 ? round_max_delivery_ : 0;
  const size_t n = round_max_history_.size();
  for (size_t i = n - std::min<size_t>(n, 10); i < n; ++i) {
    if (round_max_history_[i] > best) best = round_max_history_[i];
  }
  return best;
}

bool Falcon::short_path() const { return min_rtt_ >= 1 && min_rtt_ <= 1'999'999; }

uint64_t Falcon::round_interval() const {
  return std::max(round_time_, short_path() ? kMs : 10 * kMs);
}

double Falcon::delay_target() const {
  double floor = short_path() ? 12'000 : 2'500;
  if (config_.policy == RatePolicy::Background) floor = std::max(floor, 5'000.0);
  return std::min(25'000.0, std::max(floor, 2 * jitter_ + 1'000));
}

double Falcon::delay_gain() const {
  const double excess = std::max(queue_delay_ - delay_target(), 0.0);
  return std::clamp(1 - excess * 1'000 / static_cast<double>(round_time_), 0.6, 0.95);
}

double Falcon::loss_base() const {
  if (loss_rounds_.empty()) return 0;
  double m = 1;
  for (size_t i = 0; i < loss_rounds_.size(); ++i) {
    const double p = loss_rounds_[i].ratio;
    const double n = static_cast<double>(loss_rounds_[i].packets);
    // Small rounds are noisy: two standard errors keep one lucky round from
    // setting the baseline.
    const double v =
        loss_rounds_[i].packets <= 499 ? p + 2 * std::sqrt((1 - p) * std::max(p, 1 / n) / n) : p;
    m = std::min(m, v);
  }
  return m;
}

double Falcon::rate_in_force(uint64_t t) const {
  if (rate_history_.empty()) return rate_;
  const size_t n = entries_through(rate_history_, t);
  return rate_history_[n == 0 ? 0 : n - 1].rate;
}

double Falcon::max_recorded(uint64_t from, uint64_t to) const {
  double best = 0;
  for (size_t i = entries_through(rate_history_, to); i > 0 && rate_history_[i - 1].at_ns >= from;
       --i) {
    best = std::max(best, rate_history_[i - 1].rate);
  }
  return best;
}

void Falcon::on_ack(const FalconAck& ack) {
  const uint64_t now = ack.now_ns;
  round_time_ = std::max(ack.srtt_ns, kMs);
  if (ack.min_rtt_ns != 0) min_rtt_ = std::min(min_rtt_, ack.min_rtt_ns);
  if (next_update_ == 0) next_update_ = now + round_interval();
  round_delivered_ += ack.newly_acked;
  round_lost_ += ack.newly_lost;

  unwrap(last_recv_clock_, recv_clock_, ack.recv_clock_us);
  delivery_window_.push_back(Delivery{recv_clock_, ack.bytes_received});
  while (delivery_window_.size() > 2 &&
         delivery_window_.back().clock_us - delivery_window_.front().clock_us > 2'000'000) {
    delivery_window_.pop_front();
  }

  // Half a round of receiver time, at least 10 ms.
  const int64_t span = static_cast<int64_t>(std::max<uint64_t>(round_time_ / 2'000, 10'000));
  const Delivery& newest = delivery_window_.back();
  for (size_t i = delivery_window_.size() - 1; i > 0; --i) {
    const Delivery& old = delivery_window_[i - 1];
    if (newest.clock_us - old.clock_us < span) continue;
    if (old.bytes <= newest.bytes) {
      const double seconds = static_cast<double>(newest.clock_us - old.clock_us) / 1e6;
      delivery_rate_ = static_cast<double>(newest.bytes - old.bytes) / seconds * kWireScale;
      double sample = delivery_rate_;
      if (ack.largest_sent_ns != 0) {
        // The path cannot deliver much more than was sent: a burst of acks after a
        // pause must not pass for bandwidth.
        double sent = max_recorded(minus(ack.largest_sent_ns, round_time_), ack.largest_sent_ns);
        if (sent <= 0) sent = rate_in_force(ack.largest_sent_ns);
        if (sent > 0) sample = std::min(delivery_rate_, 1.25 * sent);
      }
      round_max_delivery_ = std::max(round_max_delivery_, sample);
      if (phase_ == FalconPhase::Cruise) react_delivery(now);
    }
    break;
  }

  track_gaps(now);
  if (gain_ < 1) gain_was_low_ = true;

  const double p = pacing_rate();
  if (rate_history_.empty() || rate_history_.back().rate != p ||
      minus(now, rate_history_.back().at_ns) >= kMs) {
    push_bounded(rate_history_, RateAt{now, p}, kRateHistory);
  }

  if (ack.data_packets != 0) {
    const bool first = !last_owd_wrapped_;
    const int64_t prev = owd_raw_;
    unwrap(last_owd_wrapped_, owd_raw_, ack.min_clock_offset_us);
    if (!first) jitter_ += (static_cast<double>(std::llabs(owd_raw_ - prev)) - jitter_) / 16;

    if (owd_base_buckets_.empty() || minus(now, owd_base_buckets_.back().at_ns) > kSec - 1) {
      owd_base_buckets_.push_back(DelayAt{now, owd_raw_});
    } else {
      owd_base_buckets_.back().owd_us = std::min(owd_base_buckets_.back().owd_us, owd_raw_);
    }
    while (minus(now, owd_base_buckets_.front().at_ns) > 10 * kSec) owd_base_buckets_.pop_front();
    owd_base_min_ = owd_base_buckets_.front().owd_us;
    for (size_t i = 1; i < owd_base_buckets_.size(); ++i) {
      owd_base_min_ = std::min(owd_base_min_, owd_base_buckets_[i].owd_us);
    }

    owd_recent_.push_back(DelayAt{now, owd_raw_});
    const uint64_t jitter_ns = static_cast<uint64_t>(3 * jitter_ * 1'000);
    const uint64_t window = std::min(std::max({jitter_ns, round_time_ / 4, 10 * kMs}), round_time_);
    while (minus(now, owd_recent_.front().at_ns) > window) owd_recent_.pop_front();
    owd_recent_min_ = owd_recent_.front().owd_us;
    for (size_t i = 1; i < owd_recent_.size(); ++i) {
      owd_recent_min_ = std::min(owd_recent_min_, owd_recent_[i].owd_us);
    }
    queue_delay_ = static_cast<double>(std::max<int64_t>(owd_recent_min_ - owd_base_min_, 0));

    if (ack.largest_sent_ns != 0) {
      push_bounded(owd_samples_, DelaySample{ack.largest_sent_ns, owd_raw_, owd_recent_min_},
                   kOwdSamples);
      const uint64_t keep_from = minus(ack.largest_sent_ns, 4 * std::max(round_time_, 400 * kMs));
      while (owd_samples_.front().sent_ns < keep_from) owd_samples_.pop_front();
    }
  }

  react_phase(ack);

  if (now >= next_update_) {
    update(now);
    next_update_ = now + round_interval();
  }
}

void Falcon::enter_drain(uint64_t now) {
  double b2 = btl_bw();
  phase_ = FalconPhase::Drain;
  if (b2 > 0) {
    rate_ = b2;
    gain_ = 0.75;
  } else {
    b2 = rate_;
  }
  startup_slope_streak_ = 0;
  cruise_base_ = b2;
  last_cut_ = now;
  drain_deadline_ = next_update_ = now + round_interval();
  rate_ = clamp_rate(rate_);
}

void Falcon::update(uint64_t now) {
  const bool limited = limited_;
  limited_ = false;

  const uint64_t u = round_delivered_ + round_lost_;
  double v = u == 0 ? 0 : static_cast<double>(round_lost_) / static_cast<double>(u);
  if (u >= kLossRoundPackets) {
    push_bounded(loss_rounds_, LossRound{v, u}, kLossRounds);
    prev_loss_round_ = loss_round_;
    prev_round_packets_ = round_packets_;
    loss_round_ = v;
    round_packets_ = u;
  }

  push_bounded(round_max_history_, round_max_delivery_, kRoundMaxHistory);
  const bool was_low = gain_was_low_;
  gain_was_low_ = gain_ < 1;
  if (!was_low) push_bounded(round_max_full_gain_, round_max_delivery_, kRoundMaxFullGain);
  round_max_delivery_ = 0;

  last_round_lost_ = round_lost_;
  round_delivered_ = round_lost_ = 0;
  if (u < kLossRoundPackets) v = 0;

  const double b = btl_bw();
  const double c = queue_delay_;
  const double g = delay_target();
  const double m = loss_base();

  switch (phase_) {
    case FalconPhase::Startup: {
      bool flat = false;
      if (b > 0 && b >= 1.25 * startup_best_) {
        startup_best_ = b;
        startup_flat_rounds_ = 0;
      } else {
        ++startup_flat_rounds_;
        flat = startup_flat_rounds_ >= 3;
      }
      bool exit = v > m + 0.1 || flat;
      if (round_packets_ >= 200 && prev_round_packets_ >= 200) {
        // A jump in loss beyond what two rounds of this size show by chance.
        double var = 0;
        for (auto [p, n] : {std::pair{loss_round_, round_packets_},
                            std::pair{prev_loss_round_, prev_round_packets_}}) {
          const double dn = static_cast<double>(n);
          const double q = std::max(p, 1 / dn);
          var += (1 - q) * q / dn;
        }
        exit = exit || v - prev_loss_round_ > std::max(3 * std::sqrt(var), 0.02);
      }
      if (exit) {
        enter_drain(now);
      } else if (!limited) {
        double next = 2 * rate_;
        // Doubling stops just above the expected rate; beyond it the rate still grows
        // by a tenth a round.
        if (config_.expect_rate) {
          next = std::min(next, std::max(1.1 * rate_, 1.1 * *config_.expect_rate));
        }
        rate_ = next;
      }
      break;
    }
    case FalconPhase::Drain:
      if (g >= c || now >= drain_deadline_) {
        phase_ = FalconPhase::Cruise;
        gain_ = 1.0;
      } else {
        gain_ = delay_gain();
      }
      break;
    case FalconPhase::Cruise:
      cruise_round(now, v, limited);
      break;
    case FalconPhase::Compete: {
      const uint64_t lost_min = config_.lanes == 1 ? 2 : 1;
      const double c_cubic = 0.4 / static_cast<double>(config_.lanes);
      const double rt_s = static_cast<double>(round_time_) / 1e9;
      if (last_round_lost_ >= lost_min &&
          v - compete_loss_base_ > std::max(0.5 * compete_loss_base_, 0.0005) &&
          minus(now, last_cut_) >= round_time_) {
        cubic_wmax_ = std::max(rate_ * rt_s / 1500, 2.0);
        cubic_k_ = std::cbrt(0.3 * cubic_wmax_ / c_cubic);
        cubic_epoch_ = now;
        rate_ = clamp_rate(0.7 * cubic_wmax_ * 1500 / rt_s);
        last_cut_ = now;
        compete_doubling_ = false;
        ++cuts_loss_;
      } else if (compete_doubling_ && !limited) {
        rate_ = 2 * rate_;
      }
      compete_low_rounds_ = c < g / 3 ? compete_low_rounds_ + 1 : 0;
      if (compete_low_rounds_ >= 3) {
        cruise_base_ = rate_;
        growth_streak_ = 0;
        over_target_rounds_ = 0;
        compete_doubling_ = false;
        phase_ = FalconPhase::Cruise;
        gain_ = 1.0;
        share_probe_start_ = share_probe_end_ = 0;
      }
      break;
    }
    case FalconPhase::Fixed:
      // Clamping max_rate, not the rate, lets the lane return to full speed when a
      // lowered cap is lifted again.
      rate_ = config_.max_rate;
      break;
  }
  rate_ = clamp_rate(rate_);
}

}  // namespace tarlume
