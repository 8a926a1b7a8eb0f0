/*
 * Sets the sending rate of one lane from its acks. Each ack feeds the delivery, delay and slope
 * estimates and gets a reaction that depends on the phase; when a round is over, update() judges
 * its loss and moves rate and phase on. Startup leads through Drain to Cruise, Cruise can pass to
 * Compete and back, or to Drain after a failed probe, and Fixed stays. The pace is rate_ times
 * gain_, clamped: gain_ makes passing dips and probes, rate_ holds the lasting value. Rates are
 * bytes a second, queue delays microseconds, times nanoseconds.
 */
#include "engine/cc/falcon.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarlume {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;
constexpr double kLowestRate = 62'500;       // 0.5 Mbit/s
// With fewer packets a single loss weighs too much: one of 50 is already 2 %.
constexpr uint64_t kLossRoundPackets = 50;
// The longest a short path's round waits for its 50 packets: the shortest round of
// other paths.
constexpr uint64_t kShortRoundWaitNs = 10 * kMs;
constexpr uint64_t kRecoverFor = 10 * kSec;
constexpr uint64_t kCeilingFor = 20 * kSec;
constexpr uint64_t kPeakFor = 5 * kSec;
constexpr uint64_t kEpisodeFor = 1'500 * kMs;
constexpr uint64_t kQuietAtMost = 1'500 * kMs;
constexpr int64_t kGapUs = 40'000;  // the receiver sent nothing for 40 ms
constexpr double kCeilingShare = 0.97;

// Stops at zero, because a window taken off an early time would otherwise wrap to a huge unsigned
// value.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

double ns_as(uint64_t ns) { return static_cast<double>(ns); }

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
  // The lane count divides the cap and the growth steps, so zero becomes one before anything uses
  // it.
  if (config_.lanes == 0) config_.lanes = 1;
  if (config_.policy == RatePolicy::Fixed) {
    rate_ = config_.max_rate;
    phase_ = FalconPhase::Fixed;
  } else {
    // A NaN start rate falls back to min_rate. The start is then raised to at least 125,000 (1
    // Mbit/s), but max_rate is applied last and wins.
    const double start = std::isnan(config_.start_rate) ? config_.min_rate : config_.start_rate;
    rate_ = std::min(config_.max_rate, std::max({config_.min_rate, start, 125'000.0}));
    phase_ = FalconPhase::Startup;
  }
}

// Bounds a rate by a floor and by the lower of max_rate and this lane's part of the cap, where a
// cap of 0 means none. The ceiling wins over the floor: a cap of 100,000 over 4 lanes gives
// 25,000, although kLowestRate is higher.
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

// Clamps after the gain, so a probe cannot pace above the cap and a dip cannot pace below the
// floor.
double Falcon::pacing_rate() const { return clamp_rate(rate_ * gain_); }

double Falcon::btl_bw() const { return rounds_.btl_bw(); }

bool Falcon::short_path() const { return min_rtt_ >= 1 && min_rtt_ <= 1'999'999; }

uint64_t Falcon::round_interval() const {
  return std::max(round_time_, short_path() ? kMs : 10 * kMs);
}

// The queue delay the lane accepts: twice the jitter plus 1 ms, not below the floor and not above
// 25 ms. A jitter of 3,000 gives 7,000 when the floor is lower. A background lane has a floor of
// at least 5 ms.
double Falcon::delay_target() const {
  double floor = target_floor();
  if (background()) floor = std::max(floor, 5'000.0);
  return std::min(25'000.0, std::max(floor, 2 * owd_.jitter_us() + 1'000));
}

// Slows just enough to drain the excess over the target in about a round: 10 ms too much in a 50
// ms round gives 1 - 10/50 = 0.8. The upper limit of 0.95 means that the pace dips even without an
// excess.
double Falcon::delay_gain() const {
  const double excess = std::max(owd_.queue_delay_us() - delay_target(), 0.0);
  return std::clamp(1 - excess * 1'000 / static_cast<double>(round_time_), 0.6, 0.95);
}

double Falcon::loss_base() const { return losses_.base(); }

double Falcon::lowest_rate() const { return clamp_rate(0); }

double Falcon::max_sent(uint64_t from, uint64_t to) const {
  return std::max(rate_in_force(from), paced_.max_noted(from, to));
}

// The share of the sent rate that is missing at the receiver beyond the baseline loss. Sending
// 1,000,000 and getting 931,000 at a baseline of 0.02 gives 1 - 950,000 / 1,000,000 = 0.05. It is
// negative while more arrives than was sent, and there is none without a delivery reading or a
// sent rate above zero.
std::optional<double> Falcon::shortfall(uint64_t send_ns) const {
  const uint64_t span = std::max(round_time_, 100 * kMs);
  const std::optional<double> got = delivery_.delivered_over(static_cast<int64_t>(span / 1'000));
  if (!got) return std::nullopt;
  const double delivered = *got;
  const double sent = paced_.mean(minus(send_ns, span), send_ns, rate_);
  if (!(sent > 0)) return std::nullopt;
  return 1 - delivered / (1 - std::min(loss_base(), 0.5)) / sent;
}

std::optional<DelaySlope> Falcon::delay_slope(uint64_t from, uint64_t to, bool raw) const {
  return slope_fit_.fit(from, to, raw);
}

// A fit without a standard error gets a z of 0, so the tests on slope_z_ take it as no evidence.
void Falcon::note_slope(uint64_t now, const DelaySlope& s) {
  slope_ = s.slope;
  slope_z_ = s.std_error > 0 ? s.slope / s.std_error : 0;
  slope_at_ = now;
}

// Resets the gain only when a probe was running; a dip set to drain a queue stays.
void Falcon::cancel_probe() {
  if (probe_start_ != 0) gain_ = 1.0;
  probe_start_ = probe_end_ = 0;
}

// The order of the steps matters. track_gaps runs before this ack's delay sample is taken, the
// phase's reaction after it. A reaction that moves next_update_ ahead, as hold_start does, also
// puts off the round's end that this same ack would have brought.
void Falcon::on_ack(const FalconAck& ack) {
  const uint64_t now = ack.now_ns;
  // At least 1 ms, since several formulas divide by the round time.
  round_time_ = std::max(ack.srtt_ns, kMs);
  if (ack.min_rtt_ns != 0) min_rtt_ = std::min(min_rtt_, ack.min_rtt_ns);
  const bool stand_in = ack.srtt_ns == kFalconRttStandIn && ack.min_rtt_ns == kFalconRttStandIn;
  if (next_update_ == 0) {
    next_update_ = now + round_interval();
    round_began_ = now;
    round_on_stand_in_ = stand_in;
  } else if (round_on_stand_in_ && !stand_in) {
    // A first ack that samples no RTT (it covers only control packets) would else hold
    // Startup at its start rate for the stand-in's 300 ms, six rounds of a 50 ms path.
    next_update_ = std::min(next_update_, now + round_interval());
    round_on_stand_in_ = false;
  }
  round_delivered_ += ack.newly_acked;
  round_lost_ += ack.newly_lost;

  const std::optional<int64_t> gap_us = delivery_.take(ack.recv_clock_us, ack.bytes_received);
  // Half a round of receiver time, at least 10 ms.
  if (delivery_.measure(static_cast<int64_t>(std::max<uint64_t>(round_time_ / 2'000, 10'000)))) {
    double sample = delivery_.rate();
    if (ack.largest_sent_ns != 0) {
      // The path cannot deliver much more than was sent: a burst of acks after a
      // pause must not pass for bandwidth.
      double sent = paced_.max_noted(minus(ack.largest_sent_ns, round_time_), ack.largest_sent_ns);
      if (sent <= 0) sent = rate_in_force(ack.largest_sent_ns);
      if (sent > 0) sample = std::min(delivery_.rate(), 1.25 * sent);
    }
    rounds_.add(sample);
    if (phase_ == FalconPhase::Cruise && hold_ == 0) catch_up(now);
  }

  track_gaps(now, gap_us);
  if (gain_ < 1) rounds_.gain_low();
  paced_.note(now, pacing_rate());

  if (ack.data_packets != 0) {
    owd_.take(now, ack.min_clock_offset_us, round_time_);
    if (ack.largest_sent_ns != 0) {
      slope_fit_.add(ack.largest_sent_ns, owd_.raw_us(), owd_.recent_min_us());
      slope_fit_.drop_before(minus(ack.largest_sent_ns, 4 * std::max(round_time_, 400 * kMs)));
    }
  }

  switch (phase_) {
    case FalconPhase::Startup: startup_react(ack); break;
    case FalconPhase::Cruise: cruise_react(ack); break;
    case FalconPhase::Compete: compete_react(ack); break;
    // These two phases change only at a round's end, in update().
    case FalconPhase::Drain:
    case FalconPhase::Fixed: break;
  }

  if (now >= next_update_) {
    update(now);
    next_update_ = now + round_interval();
    round_on_stand_in_ = stand_in;
  }
}

// Takes a cut back when the path delivers over 1.15 times the remembered rate: with recover_rate_
// at 10 MB/s and rate_ at 8, a delivery above 11.5 restores 10. If that is not above the rate
// saved at the last cut, the growth state saved with it returns too; otherwise growth starts anew
// from the restored rate.
void Falcon::catch_up(uint64_t now) {
  if (!(recover_rate_ > 0 && rate_ < recover_rate_ && 1.15 * recover_rate_ < delivery_.rate())) return;
  rate_ = recover_rate_;
  cruise_base_ = recover_rate_ > undo_rate_ ? recover_rate_ : undo_cruise_base_;
  growth_streak_ = recover_rate_ <= undo_rate_ ? undo_growth_streak_ : 0;
  const double g = delay_target();
  if (cut_queue_max_ > std::max(4 * g, 15'000.0) && recover_rate_ >= 0.9 * peak_rate_) {
    learn_ceiling(now, recover_rate_);
  }
  if (ceiling_active(now)) rate_ = std::min(rate_, kCeilingShare * ceiling_);
  rate_ = clamp_rate(rate_);
  cut_target_ = recover_rate_ = 0;
  ++stalls_;
}

// Spots pauses of the path in two ways. A gap in the receiver's clock opens a quiet time, in which
// Cruise starts no probe and makes no cut for delay. In Cruise, a queue spike that vanishes
// quickly can give back the rate lost to it.
void Falcon::track_gaps(uint64_t now, std::optional<int64_t> gap_us) {
  const double c = owd_.queue_delay_us();
  const double g = delay_target();
  if (gap_us && *gap_us >= kGapUs &&
      (phase_ == FalconPhase::Drain || phase_ == FalconPhase::Cruise ||
       phase_ == FalconPhase::Compete)) {
    // The quiet time is a round without its queue, at least 10 ms, plus twice the gap, up to 1.5
    // s: a 50 ms round with 10 ms of queue and a 60 ms gap gives 40 + 120 = 160 ms.
    const double base = std::max(ns_as(round_time_) - c * 1'000, ns_as(10 * kMs));
    const double quiet = std::min(base + 2 * static_cast<double>(*gap_us) * 1'000, ns_as(kQuietAtMost));
    quiet_until_ = std::max(quiet_until_, now + static_cast<uint64_t>(quiet));
    ++ack_gaps_;
    ++stalls_;
    cancel_probe();
  }

  // A peak that nothing has passed for 5 s gives way to the current rate, so it can also fall.
  if (rate_ > peak_rate_ || now >= peak_until_) {
    peak_rate_ = rate_;
    peak_until_ = now + kPeakFor;
  }
  cut_queue_max_ = std::max(cut_queue_max_, c);

  if (phase_ != FalconPhase::Cruise) {
    episode_start_ = 0;
    return;
  }
  if (episode_start_ == 0) {
    if (c > std::max(4 * g, 15'000.0)) {
      episode_start_ = now;
      episode_max_queue_delay_ = c;
      episode_max_delivery_ = 0;
      // A cut less than a second ago may already be an effect of this spike, so the rate from
      // before that cut is the one to remember.
      episode_rate_ = minus(now, last_cut_) < kSec ? std::max(undo_rate_, rate_) : rate_;
    }
    return;
  }
  episode_max_queue_delay_ = std::max(episode_max_queue_delay_, c);
  episode_max_delivery_ = std::max(episode_max_delivery_, delivery_.rate());
  const uint64_t age = minus(now, episode_start_);
  // The episode ends when the queue falls below a third of the target. One that lasts over 1.5 s
  // is a standing queue and is dropped without giving anything back.
  if (c >= g / 3) {
    if (age > kEpisodeFor) episode_start_ = 0;
    return;
  }
  // The queue drained quickly after a large spike while the path kept delivering: a
  // pause of the path, not congestion, so what was given up for it comes back.
  if (episode_max_queue_delay_ >= 40'000 && age <= kEpisodeFor &&
      (rate_ >= 0.9 * episode_rate_ || episode_rate_ <= episode_max_delivery_)) {
    if (episode_rate_ > 0 && episode_rate_ >= 0.9 * peak_rate_) learn_ceiling(now, episode_rate_);
    if (episode_rate_ <= episode_max_delivery_ && rate_ < 0.9 * episode_rate_ && hold_ == 0) {
      // The way back stops at 97 % of the active ceiling, or else of the remembered rate: 10 MB/s
      // gives 9.7. hold_ must be 0, because a hold settles the rate itself in hold_end.
      const double t = kCeilingShare * (ceiling_active(now) ? ceiling_ : episode_rate_);
      if (rate_ < t) {
        rate_ = clamp_rate(t);
        cut_target_ = 0;
        ++stalls_;
      }
    }
  }
  episode_start_ = 0;
}

void Falcon::cut(uint64_t now, double x) {
  const double r = full_gain_delivery();
  const double m = loss_base();
  // On a short path m is mostly the two-standard-error margin of rounds of 50 to 100
  // packets, not loss the path shows; counting from r / (1 - m) would start the cut
  // above what the path carries. So there the cut counts from what got through.
  const double d = r > 0 ? std::min(rate_, short_path() ? r : r / (1 - std::min(m, 0.5))) : rate_;
  if (d > 0) {
    // A smaller d within the 10 s leaves the higher goal and its failure count alone, so a series
    // of cuts still aims at the rate before the first. Each cut extends the time.
    if (d > recover_rate_ || recover_rate_ <= 0 || now >= recover_until_) {
      recover_rate_ = d;
      probe_failures_ = 0;
    }
    recover_until_ = now + kRecoverFor;
  }
  undo_rate_ = d;
  // Saved before the lines below overwrite both values; hold_end and catch_up put them back when
  // the cut proves wrong.
  undo_cruise_base_ = cruise_base_;
  undo_growth_streak_ = growth_streak_;
  cut_queue_max_ = owd_.queue_delay_us();
  cruise_base_ = d;
  rate_ = clamp_rate((1 - x) * d);
  last_cut_ = now;
  last_beta_ = x;
  low_delay_rounds_ = growth_streak_ = 0;
  cancel_probe();
}

// Sets the level that bounds the jump back in cruise_round and puts the next probe off by a round.
// The delivery estimate becomes the recovery goal only when none is set, that is, when the cut
// just made found no positive rate.
void Falcon::set_cut_target(uint64_t now, double e) {
  const double b = btl_bw();
  if (now >= probe_after_ && recover_rate_ <= 0 && b > 0) {
    recover_rate_ = b;
    probe_failures_ = 0;
    recover_until_ = now + kRecoverFor;
  }
  cut_target_ = std::max(e, lowest_rate());
  probe_after_ = now + round_interval();
}

void Falcon::learn_ceiling(uint64_t now, double r) {
  if (now < ceiling_until_ && ceiling_candidate_ > 0 &&
      std::abs(r - ceiling_candidate_) <= 0.1 * ceiling_candidate_) {
    ceiling_ = ceiling_ > 0 ? (ceiling_ + r) / 2 : std::max(ceiling_candidate_, r);
  }
  ceiling_candidate_ = r;
  ceiling_until_ = now + kCeilingFor;
}

// Puts the verdict off instead of cutting: rate_ stays, and the lane paces at 0.7 to 0.85 of it
// until cruise_hold sees what the queue does. A slope of 0.25 gives 1 / 1.25 = 0.8, or less if
// delay_gain() is lower. Any probe is cancelled first, as that would set the gain back to 1.
void Falcon::hold_start(uint64_t now, double x) {
  cancel_probe();
  hold_ = now;
  hold_rate_ = rate_;
  hold_max_delivery_ = 0;
  hold_max_queue_delay_ = owd_.queue_delay_us();
  gain_ = std::clamp(std::min(delay_gain(), x > 0 ? 1 / (1 + x) : 1.0), 0.7, 0.85);
  ++holds_;
  next_update_ = now + round_interval();
}

// If the hold did not time out and delivery reached 90 % of the held rate, the path had only
// paused and the rate returns. Otherwise the hold ends as a cut, with the held rate as the goal
// for recovery.
void Falcon::hold_end(uint64_t now, bool timed_out) {
  double b = hold_rate_;
  const double c = hold_max_delivery_;
  const uint64_t since = hold_;
  hold_ = 0;
  const double q = owd_.queue_delay_us();
  const double g = delay_target();
  // Kept apart until the end, because gain_ must still hold the hold's own value for the estimate
  // further down.
  const double settle_gain = q > std::max(2 * g, 5'000.0) ? delay_gain() : 1.0;
  if (!timed_out && c >= 0.9 * b) {
    rate_ = b;
    // A cut just before the hold was taken for congestion that the pause caused.
    if (b < undo_rate_ && minus(since, last_cut_) <= round_time_) {
      rate_ = b = undo_rate_;
      cruise_base_ = undo_cruise_base_;
      growth_streak_ = undo_growth_streak_;
    }
    if (hold_max_queue_delay_ > std::max(4 * g, 15'000.0) && b > 0 && b >= 0.9 * peak_rate_) {
      learn_ceiling(now, b);
    }
    if (ceiling_active(now)) rate_ = std::min(b, kCeilingShare * ceiling_);
    ++stalls_;
    rate_ = clamp_rate(rate_);
    last_beta_ = 0;
    gain_ = settle_gain;
    // Nothing was cut, but the time stamp makes the next cut keep its distance from the pause.
    last_cut_ = now;
    low_delay_rounds_ = growth_streak_ = loss_streak_ = 0;
    next_update_ = now + round_interval();
    return;
  }
  const double low = lowest_rate();
  // The estimate starts from the held pace, or from the lowest rate after a timeout, and the best
  // delivery seen can raise it. A held rate of 10 at gain 0.8 with delivery up to 8.5 gives d =
  // 8.5 and a new rate of 0.98 × 8.5 = 8.33.
  const double e = timed_out ? low : gain_ * b;
  const double d = c > 0 ? std::max(e, c) : gain_ * b;
  rate_ = std::min(b, 0.98 * d);
  if (b > 0) {
    if (b > recover_rate_ || recover_rate_ <= 0 || now >= recover_until_) {
      recover_rate_ = b;
      probe_failures_ = 0;
    }
    recover_until_ = now + kRecoverFor;
  }
  const double bw = btl_bw();
  if (now >= probe_after_ && recover_rate_ <= 0 && bw > 0) {
    recover_rate_ = bw;
    probe_failures_ = 0;
    recover_until_ = now + kRecoverFor;
  }
  cut_target_ = std::max(d, low);
  ++cuts_slope_;
  probe_after_ = now + round_interval();
  rate_ = clamp_rate(rate_);
  last_beta_ = b > 0 ? 1 - rate_ / b : 0;
  gain_ = settle_gain;
  cruise_base_ = rate_;
  last_cut_ = now;
  low_delay_rounds_ = growth_streak_ = loss_streak_ = 0;
  next_update_ = now + round_interval();
}

// From here on loss steers the rate, not delay. The lane restarts at no less than half the peak it
// had when the queue passed the target, and keeps the present loss baseline so that only loss
// above it counts. The first share probe waits a second.
void Falcon::enter_compete(uint64_t now) {
  rate_ = std::max(rate_, 0.5 * over_target_peak_);
  gain_ = 1.0;
  phase_ = FalconPhase::Compete;
  compete_doubling_ = true;
  share_hits_ = 0;
  compete_loss_base_ = loss_base();
  compete_low_rounds_ = 0;
  ++compete_entries_;
  share_probe_start_ = share_probe_end_ = 0;
  share_probe_after_ = now + kSec;
  share_ = 0;
  rate_ = clamp_rate(rate_);
}

// Settles on an estimate of the path's rate and paces at 75 % of it to empty the queue Startup
// built. With neither a delivery nor a slope estimate, rate and gain stay as they are.
void Falcon::enter_drain(uint64_t now, std::optional<double> slope_estimate) {
  const double b2 = btl_bw();
  phase_ = FalconPhase::Drain;
  if (b2 > 0) {
    rate_ = b2;
    gain_ = 0.75;
  }
  double e = b2 > 0 ? b2 : rate_;
  // With a delivery estimate of 10, a slope estimate of 7 is taken, 9 or 14 becomes 10, and 16 is
  // taken as it is.
  if (slope_estimate) {
    e = *slope_estimate;
    if (!(e > 0)) {
      e = rate_;
    } else if (b2 > 0 && e <= 1.5 * b2) {
      // Close to the delivery estimate the lower one wins; far above it the slope
      // saw what the delivery did not yet.
      e = e < 0.75 * b2 ? e : b2;
    }
    rate_ = e;
    gain_ = 0.75;
  }
  startup_slope_streak_ = 0;
  cruise_base_ = e;
  last_cut_ = now;
  drain_deadline_ = next_update_ = now + round_interval();
  rate_ = clamp_rate(rate_);
}

// Looks for a queue on each ack, without waiting for the round's end. Three signs lead to Drain: a
// delay that has lasted a round and grown by half, one above eight targets (at least 20 ms), and
// two steep slope fits in a row.
void Falcon::startup_react(const FalconAck& ack) {
  const uint64_t now = ack.now_ns;
  const double c = owd_.queue_delay_us();
  const double g = delay_target();
  if (c <= std::max(2 * g, 5'000.0)) {
    startup_delay_since_ = 0;
  } else if (startup_delay_since_ == 0) {
    startup_delay_since_ = now;
    startup_delay_first_ = c;
  } else if ((minus(now, startup_delay_since_) >= round_time_ && c >= 1.5 * startup_delay_first_) ||
             c > std::max(8 * g, 20'000.0)) {
    enter_drain(now);
    return;
  }

  const uint64_t sent = ack.largest_sent_ns;
  if (sent == 0) return;
  const uint64_t half = std::max(round_time_ / 2, 40 * kMs);
  const std::optional<DelaySlope> fit = delay_slope(minus(sent, half), sent, true);
  if (!fit) return;
  note_slope(now, *fit);
  // The last condition wants a quarter of the predicted queue to be really there: a slope of 0.5
  // over 40 ms predicts 20 ms, so c must be at least 5 ms.
  const bool steep = fit->slope > 0.25 && fit->slope > 4 * fit->std_error &&
                     c >= ns_as(half) * fit->slope * 0.25 / 1'000;
  startup_slope_streak_ = steep ? startup_slope_streak_ + 1 : 0;
  if (startup_slope_streak_ >= 2) {
    // Sending at S while the queue grows by s seconds each second means that the path carries S /
    // (1 + s): 12 MB/s at a slope of 0.5 gives 8. The rate is the one in force at the middle of
    // the fitted window.
    enter_drain(now, rate_in_force(minus(sent, half / 2)) / (fit->slope + 1));
  }
}

// The first reaction that applies ends the ack, so the order is a priority. A hold blocks all
// others, a running probe must not be cut for the queue it causes, quiet time suppresses cuts, and
// near a ceiling its own gentler rule replaces the slope and delay cuts.
void Falcon::cruise_react(const FalconAck& ack) {
  const double g = delay_target();
  const CruiseReads a{ack.now_ns, ack.largest_sent_ns, owd_.queue_delay_us(), g, std::max(4 * g, 15'000.0),
                      round_interval(), std::max(round_time_ / 2, 50 * kMs)};
  if (hold_ != 0) {
    cruise_hold(a);
    return;
  }
  if (cruise_probe(a)) return;
  if (a.now < quiet_until_) {
    if (a.c > a.g) low_delay_rounds_ = growth_streak_ = 0;
    return;
  }
  if (ceiling_active(a.now) && !background() && rate_ <= 1.01 * kCeilingShare * ceiling_) {
    cruise_at_ceiling(a);
    return;
  }
  if (cruise_slope_cut(a)) return;
  cruise_delay_cut(a);
}

// Waits for a sign that the queue goes away by itself: a receiver gap, a delay back at the target,
// or a steep fall. Without one the hold times out after four rounds, taken without their queue,
// and at least 600 ms. Ending early does not restore the rate by itself; hold_end still checks the
// delivery.
void Falcon::cruise_hold(const CruiseReads& a) {
  const uint64_t now = a.now, sent = a.sent;
  const double c = a.c, g = a.g;
  hold_max_delivery_ = std::max(hold_max_delivery_, delivery_.rate());
  hold_max_queue_delay_ = std::max(hold_max_queue_delay_, c);
  if (now < quiet_until_) {
    // The gap explains the missing delivery, so the held rate counts as reached and hold_end
    // restores it.
    hold_max_delivery_ = std::max(hold_max_delivery_, hold_rate_);
    hold_end(now, false);
    return;
  }
  if (c <= g) {
    hold_end(now, false);
    return;
  }
  if (sent != 0) {
    const std::optional<DelaySlope> fit =
        delay_slope(minus(sent, std::max(round_time_ / 2, 80 * kMs)), sent, false);
    if (fit) {
      note_slope(now, *fit);
      // Draining fast enough to be empty within a round.
      if (fit->slope < -0.2 && fit->slope < -3 * fit->std_error &&
          c * 1'000 <= ns_as(round_time_) * -fit->slope) {
        hold_end(now, false);
        return;
      }
    }
  }
  const double longest = std::max(
      4 * std::max(ns_as(round_time_) - c * 1'000, ns_as(10 * kMs)), ns_as(600 * kMs));
  if (ns_as(minus(now, hold_)) >= longest) hold_end(now, true);
}

// Tests whether rate given up in a cut is available again: paces 15 to 25 % faster for half a
// round, at least 50 ms, then fits the delay slope of the packets sent in that time. A true result
// makes cruise_react skip the cuts for this ack.
bool Falcon::cruise_probe(const CruiseReads& a) {
  const uint64_t now = a.now, sent = a.sent, interval = a.interval, half = a.half;
  const double c = a.c, g = a.g;
  if (probe_start_ == 0) {
    // Not while quiet: a probe that a gap cancelled would start again at once.
    const bool wanted = recover_rate_ > 0 && now < recover_until_ && now >= probe_after_ &&
                        now >= quiet_until_ && rate_ < 0.9 * recover_rate_ && probe_failures_ < 2 && !background() &&
                        c < g / 3 && low_delay_rounds_ >= 2 && sent != 0 && !ceiling_active(now);
    if (wanted) {
      probe_start_ = now;
      probe_end_ = now + half;
      // Aims 5 % above the goal: goal 10 and rate 8.8 give 10.5 / 8.8 = 1.19. From a rate of 5 the
      // limit of 1.25 allows only 6.25.
      gain_ = std::clamp(1.05 * recover_rate_ / std::max(rate_, 1.0), 1.15, 1.25);
      ++probes_;
      return true;
    }
    if (now >= probe_after_ && (recover_rate_ <= 0 || now >= recover_until_ ||
                                probe_failures_ >= 2 || rate_ >= 0.9 * recover_rate_)) {
      // The goal has expired, failed twice or is nearly reached, so it goes, together with the
      // target that limits jumps in cruise_round.
      cut_target_ = recover_rate_ = 0;
    }
  } else {
    if (now >= probe_end_) gain_ = 1.0;
    // The faster pace stops with the window, but the verdict needs an ack for a packet sent 5 ms
    // after it. If none comes within three rounds, the probe ends without a verdict.
    if (now > probe_end_ + 3 * round_time_) {
      probe_start_ = probe_end_ = 0;
      gain_ = 1.0;
    } else if (sent != 0 && sent > probe_end_ + 5 * kMs) {
      const uint64_t from = probe_start_, to = probe_end_;
      const std::optional<DelaySlope> fit = delay_slope(from, to, true);
      probe_start_ = probe_end_ = 0;
      gain_ = 1.0;
      if (fit) {
        note_slope(now, *fit);
        // Flat means no growth worth counting: a tiny slope, one within four standard errors, or
        // less than a quarter of the predicted queue present.
        const bool flat = fit->slope < 0.02 || fit->slope < 4 * fit->std_error ||
                          c < ns_as(to - from) * fit->slope * 0.25 / 1'000;
        if (flat) {
          // Growth went on while the probe ran; success must not undo it.
          rate_ = std::max(rate_, recover_rate_);
          cut_target_ = recover_rate_ = 0;
          cruise_base_ = rate_;
          low_delay_rounds_ = growth_streak_ = 0;
          rate_ = clamp_rate(rate_);
        } else {
          const double e = max_sent(from, to) / (fit->slope + 1);
          if (e < rate_) rate_ = clamp_rate(e);
          cut_target_ = std::max(std::min(cut_target_, rate_), lowest_rate());
          // Thirty rounds pass before another try, and a second failure ends probing for this
          // goal.
          probe_after_ = now + 30 * interval;
          ++probe_failures_;
          if (c > g) {
            phase_ = FalconPhase::Drain;
            drain_deadline_ = now + 2 * interval;
            gain_ = delay_gain();
            last_cut_ = now;
            return true;
          }
        }
      }
    } else {
      return true;
    }
  }
  return false;
}

// Holds the lane at 97 % of a learned ceiling. With the queue under a third of the target it
// returns there once a queue-free round has passed since the last cut. Above the target it cuts by
// 2 %, no more often than every 1.5 rounds or 100 ms, whichever is longer.
void Falcon::cruise_at_ceiling(const CruiseReads& a) {
  const uint64_t now = a.now, interval = a.interval;
  const double c = a.c, g = a.g;
  if (c <= g) {
    ceiling_pressure_since_ = 0;
    if (rate_ < kCeilingShare * ceiling_ && c < g / 3 &&
        ns_as(minus(now, last_cut_)) >= std::max(ns_as(round_time_) - c * 1'000, ns_as(10 * kMs))) {
      rate_ = clamp_rate(kCeilingShare * ceiling_);
    }
    return;
  }
  low_delay_rounds_ = growth_streak_ = 0;
  if (ceiling_pressure_since_ == 0) ceiling_pressure_since_ = now;
  const double r = full_gain_delivery();
  // The queue has stayed for 2 s while the lane delivered well under the ceiling:
  // the path no longer carries it.
  if (r > 0 && r < 0.75 * kCeilingShare * ceiling_ &&
      minus(now, ceiling_pressure_since_) >= 2 * kSec) {
    ceiling_pressure_since_ = 0;
    // Without a ceiling the next acks go to the ordinary slope and delay cuts. The cut here is the
    // share by which delivery misses the rate, from 2 to 10 %: 7 delivered at a rate of 9.7 misses
    // 28 %, so it is 10 %.
    ceiling_ = ceiling_candidate_ = 0;
    cut(now, std::min(std::max(1 - r / rate_, 0.02), 0.1));
    ++cuts_delay_;
    if (c > std::max(2 * g, 5'000.0)) gain_ = delay_gain();
    next_update_ = now + interval;
  } else if (ns_as(minus(now, last_cut_)) >= std::max(1.5 * ns_as(round_time_), ns_as(100 * kMs))) {
    cut(now, 0.02);
    ++cuts_delay_;
    ++stalls_;
  }
}

// Acts on a queue that is growing, which can be before its delay passes the target. A true result,
// after a cut or the start of a hold, keeps cruise_delay_cut from acting on the same ack.
bool Falcon::cruise_slope_cut(const CruiseReads& a) {
  const uint64_t now = a.now, sent = a.sent, interval = a.interval;
  const double c = a.c, g = a.g;
  if (sent != 0 && minus(now, last_cut_) >= round_time_) {
    const uint64_t h = std::max(round_time_ / 2, 80 * kMs);
    // The window must lie wholly after the last cut, or the fit would mix in packets sent at the
    // old rate.
    if (last_cut_ <= minus(sent, h)) {
      const std::optional<DelaySlope> fit = delay_slope(minus(sent, h), sent, false);
      if (fit) note_slope(now, *fit);
      if (fit && fit->slope > 0.05 && slope_z_ > 8 && c >= ns_as(h) * fit->slope * 0.25 / 1'000 &&
          c > target_floor()) {
        const double slope = fit->slope;
        // If this lane filled the queue, about slope / (1 + slope) of what it sends would be
        // missing at the receiver. At a slope of 0.1 that is 0.09, so a shortfall below 0.045
        // makes no slope cut, and cruise_delay_cut still gets its turn.
        const std::optional<double> sf = shortfall(sent);
        if (sf && *sf < 0.5 * slope / (1 + slope)) {
          // The path delivers about what was sent: the queue is not this lane's doing.
          ++cuts_skipped_;
        } else {
          const double e = 0.98 * max_sent(minus(sent, h), sent) / (1 + slope);
          // An estimate over a fifth below the rate can also come from a pause of the path, so a
          // hold checks it first. Background lanes cut at once.
          if (!background() && e < 0.8 * rate_) {
            hold_start(now, slope);
          } else {
            const double before = rate_;
            // cut() comes first because it saves the state for undoing; the slope's estimate then
            // replaces its result only when it is lower still.
            cut(now, std::min(std::max(2 * slope, 0.02), 0.1));
            if (e < rate_) {
              rate_ = clamp_rate(e);
              last_beta_ = 1 - rate_ / before;
            }
            // Dividing by 0.98 takes the margin out again, so the target is the estimated path
            // rate itself.
            set_cut_target(now, e / 0.98);
            ++cuts_slope_;
            if (c > std::max(2 * g, 5'000.0)) gain_ = delay_gain();
            next_update_ = now + interval;
          }
          return true;
        }
      }
    }
  }
  return false;
}

// Answers a queue that stays above the target, with time between cuts so that one can show its
// effect before the next. Background lanes halve. Others first check whether the queue is already
// draining or not their doing, and start a hold instead of a cut when it is beyond a.thr.
void Falcon::cruise_delay_cut(const CruiseReads& a) {
  const uint64_t now = a.now, sent = a.sent, interval = a.interval;
  const double c = a.c, g = a.g, thr = a.thr;
  if (!(c > g && ns_as(minus(now, last_cut_)) >= std::max(1.5 * ns_as(round_time_), ns_as(100 * kMs)))) {
    return;
  }
  if (background()) {
    cut(now, 0.5);
    ++cuts_delay_;
    if (c > thr) gain_ = delay_gain();
    next_update_ = now + interval;
    return;
  }
  // A slope noted before the last cut describes the old rate and must not count against the new
  // one.
  const bool fresh_slope = slope_at_ != 0 && slope_at_ > last_cut_;
  const auto skip = [&] {
    ++cuts_skipped_;
    low_delay_rounds_ = growth_streak_ = 0;
  };
  if (fresh_slope && slope_ < 0 && slope_z_ < -3) {
    skip();  // the queue is already draining
    return;
  }
  const double r = full_gain_delivery();
  const bool rising = fresh_slope && slope_z_ > 3 && slope_ > 0;
  if (rising && sent != 0) {
    const std::optional<double> sf = shortfall(sent);
    if (sf && *sf < 0.5 * slope_ / (1 + slope_) && *sf < 0.02) {
      skip();
      return;
    }
  }
  if (c > thr) {
    hold_start(now, rising ? slope_ : 0);
  } else if (r > 0 && rate_ <= 0.95 * r) {
    // The lane sends at least 5 % less than is being delivered, so the queue is already shrinking.
    skip();
  } else {
    // The queue above half the target, as a share of 1.5 rounds and kept from 2 to 10 %: c = 8,000
    // and g = 6,000 in a 100 ms round give 5 ms / 150 ms = 0.033.
    double x = std::min(
        std::max((c - g / 2) * 1'000 / std::max(1.5 * ns_as(round_time_), ns_as(100 * kMs)), 0.02),
        0.1);
    if (rising) x = std::max(x, std::min(2 * slope_, 0.1));
    cut(now, x);
    ++cuts_delay_;
    next_update_ = now + interval;
  }
}

// Follows a CUBIC curve once a first loss has ended the doubling. In between, short probes at half
// pace measure how much of the queue growth is the lane's own; when nearly all of it is, the lane
// returns to Cruise.
void Falcon::compete_react(const FalconAck& ack) {
  const uint64_t now = ack.now_ns;
  const uint64_t sent = ack.largest_sent_ns;
  const uint64_t half = std::max(round_time_ / 2, 50 * kMs);
  const double rt_s = ns_as(round_time_) / 1e9;
  if (!compete_doubling_) {
    const double c3 = 0.4 / static_cast<double>(config_.lanes);
    // Negative until cubic_k_ seconds after the cut, so the window climbs to cubic_wmax_, flattens
    // there and then speeds up. It counts packets of 1,500 bytes: 100 of them in a 50 ms round
    // make 3 MB/s.
    const double t = ns_as(minus(now, cubic_epoch_)) / 1e9 - cubic_k_;
    const double w = std::max(c3 * t * t * t + cubic_wmax_, 2.0);
    rate_ = clamp_rate(w * 1500 / rt_s);
  }

  if (share_probe_start_ == 0) {
    if (sent != 0 && now >= share_probe_after_) {
      share_probe_start_ = now;
      share_probe_end_ = now + half;
      share_slope_before_ = std::abs(slope_z_) > 3 ? slope_ : 0;
      gain_ = 0.5;
    }
    return;
  }
  if (now >= share_probe_end_) gain_ = 1.0;
  // The verdict waits for packets sent after the probe, so that the fit covers the whole window.
  if (sent == 0 || sent <= share_probe_end_ + 5 * kMs) return;

  double before = 0;
  if (const std::optional<DelaySlope> b =
          delay_slope(minus(share_probe_start_, half), share_probe_start_, false);
      b && std::abs(b->slope) > 3 * b->std_error) {
    before = b->slope;
  }
  share_slope_before_ = before;
  const std::optional<DelaySlope> during = delay_slope(share_probe_start_, share_probe_end_, false);
  if (during && !(during->std_error <= 0 && during->slope >= 0)) {
    note_slope(now, *during);
    // Halving the lane's own rate removes half of its part of the queue growth, so
    // twice the drop is the lane's share of it.
    const double d = 2 * (before - during->slope);
    if (std::isfinite(d)) {
      // A slope of 0.3 before and -0.2 during the probe gives 2 × 0.5 = 1, all of the growth.
      share_ = std::clamp(d, 0.0, 1.5);
      // One hit could be chance, so two in a row are needed, each with a queue that clearly fell
      // during the probe.
      share_hits_ = share_ > 0.8 && during->slope < -2 * during->std_error ? share_hits_ + 1 : 0;
    }
    if (share_hits_ >= 2) {
      // The queue is the lane's own: no competitor is there.
      phase_ = FalconPhase::Cruise;
      double r = full_gain_delivery();
      if (r > 0) rate_ = r;
      else r = rate_;
      cruise_base_ = r;
      growth_streak_ = over_target_rounds_ = 0;
      compete_doubling_ = false;
      last_cut_ = now;
      rate_ = clamp_rate(rate_);
    }
  }
  share_probe_start_ = share_probe_end_ = 0;
  gain_ = 1.0;
  share_probe_after_ = now + 2 * kSec;
}

// Closes a round: records its loss and delivery, then lets the phase choose the next rate, which
// the last line clamps. The early return for short paths leaves the counts to grow, and on_ack
// tries again a round later.
void Falcon::update(uint64_t now) {
  const uint64_t u = round_delivered_ + round_lost_;
  // On a short path a round of fewer than 50 packets is not yet a round, so the whole
  // update waits for it: ending rounds of a millisecond would double, grow and reset
  // the gain several times for every round whose loss can be judged. The limited flag
  // stays for the round too. It waits no longer than a round of other paths, though:
  // a lane that starts slowly with large datagrams would else take most of a second
  // to gather 50 packets for each doubling.
  if (short_path() && u < kLossRoundPackets && now - round_began_ < kShortRoundWaitNs) return;
  round_began_ = now;
  const bool limited = limited_;
  limited_ = false;

  // Three lost of 60 give 0.05. Below 50 packets v is set to 0 further down and the counts stay:
  // 30 now and 40 in the next round are judged together as 70.
  double v = u == 0 ? 0 : static_cast<double>(round_lost_) / static_cast<double>(u);
  const bool counted = u >= kLossRoundPackets;
  if (counted) {
    losses_.add(v, u);
    prev_loss_round_ = loss_round_;
    prev_round_packets_ = round_packets_;
    loss_round_ = v;
    round_packets_ = u;
  }

  rounds_.end_round(gain_ < 1);

  // Compete still needs this count after the reset below.
  last_round_lost_ = round_lost_;
  // A round too small to count carries its packets into the next until 50; dropping
  // them would leave the loss baseline to the few rounds that do count, which on a
  // slow or short path are the overloaded ones.
  if (counted) round_delivered_ = round_lost_ = 0;
  else v = 0;

  const double b = btl_bw();
  const double c = owd_.queue_delay_us();
  const double g = delay_target();
  const double m = loss_base();

  switch (phase_) {
    case FalconPhase::Startup: {
      bool flat = false;
      // Delivery must beat the best so far by a quarter: after 8, a 10 starts the count again and
      // 9.9 is a flat round. Three flat rounds in a row mean that doubling brings nothing more.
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
          // A round without loss is taken as 1/n, so that it does not pass for certainty. With 400
          // packets in each round, loss going from 0 to 0.03 gives three standard errors of about
          // 0.027, so that jump ends Startup.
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
          // With 10 expected, a rate of 6 goes to 11 instead of 12, and the round after to 12.1.
          next = std::min(next, std::max(1.1 * rate_, 1.1 * *config_.expect_rate));
        }
        rate_ = next;
      }
      break;
    }
    case FalconPhase::Drain:
      // After Startup the deadline is the next round's end, so that drain takes about one round; a
      // failed probe allows two.
      if (g >= c || now >= drain_deadline_) {
        phase_ = FalconPhase::Cruise;
        gain_ = 1.0;
      } else {
        gain_ = delay_gain();
      }
      break;
    case FalconPhase::Cruise:
      cruise_round(now, v, counted, limited);
      break;
    case FalconPhase::Compete: {
      // A single lane ignores one lost packet, while with several lanes one is enough for a lane
      // to react.
      const uint64_t lost_min = config_.lanes == 1 ? 2 : 1;
      const double c_cubic = 0.4 / static_cast<double>(config_.lanes);
      const double rt_s = static_cast<double>(round_time_) / 1e9;
      if (last_round_lost_ >= lost_min &&
          v - compete_loss_base_ > std::max(0.5 * compete_loss_base_, 0.0005) &&
          minus(now, last_cut_) >= round_time_) {
        cubic_wmax_ = std::max(rate_ * rt_s / 1500, 2.0);
        // Chosen so that the curve starts at 0.7 of the old window, matching the cut below: with
        // one lane and a window of 100, K = cbrt(30 / 0.4) = 4.2 s, and 0.4 × (-4.2)^3 is about
        // -30.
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
      // Three rounds in a row with almost no queue show that no other flow is filling it, so delay
      // can steer the rate again.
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

// The step Cruise takes once a round. It sets the gain, counts lossy rounds and rounds over the
// target, and then enters Compete, cuts for loss or adjusts the rate; `moved` keeps one round from
// doing two of these.
void Falcon::cruise_round(uint64_t now, double v, bool counted, bool limited) {
  const double b = btl_bw();
  const double c = owd_.queue_delay_us();
  const double g = delay_target();
  const double m = loss_base();
  const bool bg = background();

  // A hold freezes the rate, but rounds over the target go on counting towards Compete.
  if (hold_ != 0) {
    if (c > g) {
      if (over_target_rounds_ == 0) over_target_peak_ = std::max(rate_, cruise_base_);
      ++over_target_rounds_;
    } else {
      over_target_rounds_ = 0;
    }
    return;
  }

  const double thr = std::max(4 * g, 15'000.0);
  const bool at_ceiling = ceiling_active(now) && rate_ <= 1.01 * kCeilingShare * ceiling_;
  // A running probe is judged by the packets it sent at its gain.
  const bool probing = probe_start_ != 0 && now < probe_end_;
  if (!probing) gain_ = c > thr && !at_ceiling ? delay_gain() : 1.0;

  const double lanes = static_cast<double>(config_.lanes);
  // The growth step, which rises with the square root of all lanes' bandwidth. One lane at 12.5
  // MB/s has 12,500,000 / 125,000 = 100, so j = 0.25 × 10 × 125,000 = 312,500. It is at least
  // 62,500 before background lanes take a quarter.
  double j = std::max(0.25 * std::sqrt(std::max(1.0, b * lanes / 125'000)) / lanes, 0.5) * 125'000;
  if (bg) j /= 4;

  // Below half a millisecond loss is left out of the judgement, and the rate stays within 5 % of
  // the delivery instead.
  if (min_rtt_ >= 1 && min_rtt_ <= 499'999) {
    loss_streak_ = 0;
    if (b > 0) rate_ = std::min(rate_, 1.05 * b);
  } else if (!counted) {
    // A round carried on says nothing about loss yet; the streak waits for it.
  } else if (c <= g && v - m > std::max(m, 0.02) && now >= quiet_until_) {
    // The excess must pass both the baseline and 0.02: at a baseline of 0.01 the loss must be
    // above 0.03, at 0.04 above 0.08.
    ++loss_streak_;
  } else {
    loss_streak_ = 0;
  }

  bool moved = false;
  if (c > g) {
    if (over_target_rounds_ == 0) {
      over_target_peak_ = std::max(rate_, cruise_base_);
      over_target_rounds_ = 1;
    } else {
      ++over_target_rounds_;
      // The lane backed off and the queue stayed: another flow fills it.
      if (over_target_rounds_ >= 8 && !bg && rate_ < 0.6 * over_target_peak_ &&
          b < 0.75 * over_target_peak_) {
        // For a peak of 10 this takes eight rounds over the target, a rate under 6 and a delivery
        // under 7.5.
        enter_compete(now);
        moved = true;
      }
    }
  } else {
    over_target_rounds_ = 0;
  }

  // A round that counts on a short path spans many round trips: one with excess loss
  // is the evidence two give elsewhere, and waiting for a second would spend another
  // whole round above the link.
  const uint32_t streak = short_path() ? 1 : 2;
  if (!moved && loss_streak_ >= streak && minus(now, last_cut_) >= 2 * round_time_) {
    // The cut equals the excess loss, from 5 to 30 %: a loss of 0.12 over a baseline of 0.02 takes
    // off a tenth.
    cut(now, bg ? 0.5 : std::min(0.3, std::max(0.05, v - m)));
    ++cuts_loss_;
    loss_streak_ = 0;
    moved = true;
  }

  if (!moved) {
    if (c > g || limited) {
      low_delay_rounds_ = growth_streak_ = 0;
    } else if (c < g / 3) {
      ++low_delay_rounds_;
      // After two rounds with almost no queue, a rate far below what the path delivers jumps
      // instead of climbing: with t at 10, a rate of 6 becomes 8.5. After a cut, cut_target_ keeps
      // t from exceeding the estimate made then.
      const double t = cut_target_ > 0 ? std::min(cut_target_, b) : b;
      if (!bg && t > 0 && low_delay_rounds_ >= 2 && rate_ < 0.7 * t) {
        rate_ = 0.85 * t;
        if (ceiling_active(now)) rate_ = std::min(rate_, kCeilingShare * ceiling_);
        growth_streak_ = 0;
      } else {
        // Growth speeds up the longer it goes well: a streak of 5 adds 5 × j, up to 16 × j. It
        // falls back to one step once the rate is more than 3 % above the delivery corrected for
        // loss, as the path then no longer keeps up.
        growth_streak_ = rate_ > 1.05 * cruise_base_ ? growth_streak_ + 1 : 0;
        const bool accelerate = b > 0 && !bg && rate_ < 1.03 * b / (1 - std::min(m, 0.5)) &&
                                rate_ > 1.05 * cruise_base_;
        const double steps = accelerate ? std::min<double>(growth_streak_, 16) : 1;
        // At the ceiling the lane feels its way up by half a step and takes the ceiling along, so
        // a path that got faster does not stay capped.
        if (ceiling_active(now) && rate_ >= kCeilingShare * ceiling_) {
          rate_ += 0.5 * j;
          growth_streak_ = 0;
          ceiling_ = std::max(rate_, ceiling_);
        } else {
          rate_ += steps * j;
        }
      }
    } else {
      low_delay_rounds_ = growth_streak_ = 0;
      // Between a third of the target and the target itself, growth goes on by single steps and
      // the streak is lost.
      rate_ += j;
    }
  }

  // Keeps the rate from running far beyond what the path has shown it delivers. The phase is
  // checked because the lane may have entered Compete above, where the rate doubles without this
  // bound.
  if (b > 0 && phase_ == FalconPhase::Cruise) rate_ = std::min(rate_, 2 * b + j);
}

}  // namespace tarlume
