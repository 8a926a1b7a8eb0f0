// Decides how fast one sender lane sends: a rate-based controller that estimates the
// bottleneck bandwidth from what the receiver reports as delivered, the queueing delay
// from one-way delay samples and the loss of each round, and paces at a base rate
// times a gain. Between rounds it cuts on loss, queueing delay and the delay slope,
// holds (paces below the rate) to drain a queue, probes for a rate given up, learns a
// ceiling where the path keeps building a queue, tells pauses of the path and of the
// receiver from congestion, and competes cubic-style with a flow that keeps the queue
// full. On a path under 2 ms a round lasts until it holds 50 packets, since the
// queue there stays far below any delay target and loss is the signal that counts.
//
// The lane loop feeds it every accepted acknowledgement (on_ack) and paces with
// pacing_rate(); nothing here reads a clock or touches a socket, so a simulated link
// drives it as well as a real one. Under the fixed policy the rate is the lane's
// maximum from the start and only the live rate cap lowers it. One Falcon belongs to
// one lane thread; only the shared rate cap is read across threads. What it estimates
// from the reports is kept in falcon_estimators.h; this class decides.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/cc/falcon_estimators.h"
#include "engine/cc/rate_policy.h"

namespace tarlume {

// Every rate is bytes per second of one lane: the transfer's rate over the lane count.
struct FalconConfig {
  std::optional<double> expect_rate;
  double max_rate = 0;
  double min_rate = 0;
  double start_rate = 0;
  uint64_t lanes = 1;  // treated as at least 1 wherever it divides
  RatePolicy policy = RatePolicy::Auto;
};

enum class FalconPhase : uint8_t { Startup = 0, Drain = 1, Cruise = 2, Compete = 3, Fixed = 4 };

// "Startup", "Drain", "Cruise", "Compete", "Fixed". Fails: never. Thread: any.
std::string_view falcon_phase_name(FalconPhase phase);

// The RTT a lane passes in both figures until its first sample.
inline constexpr uint64_t kFalconRttStandIn = 300'000'000;

// What the lane loop hands the controller for one accepted acknowledgement.
struct FalconAck {
  uint64_t now_ns = 0;
  uint64_t srtt_ns = 0;     // kFalconRttStandIn before the first RTT sample
  uint64_t min_rtt_ns = 0;  // kFalconRttStandIn before the first RTT sample
  // Send time of the newly acknowledged largest packet; 0 when it was not newly acked.
  uint64_t largest_sent_ns = 0;
  uint64_t newly_acked = 0;
  uint64_t newly_lost = 0;
  uint32_t recv_clock_us = 0;
  uint64_t bytes_received = 0;
  uint32_t min_clock_offset_us = 0;
  uint32_t data_packets = 0;
};

class Falcon {
 public:
  // A controller for one lane. The rate cap, when given, is a ceiling in bytes per
  // second for the whole transfer that others may change at any time (0: none); it is
  // read afresh at every clamp. Fails: never. Thread: any; then the lane's.
  Falcon(FalconConfig config, std::shared_ptr<const std::atomic<uint64_t>> rate_cap);

  // The acknowledgement step, ending with the round-end update when it is due.
  // Fails: never. Thread: the lane's.
  void on_ack(const FalconAck& ack);
  // Losses the lane found outside an acknowledgement (its timers) count in the round.
  void add_lost(uint64_t count) { round_lost_ += count; }
  // The lane was blocked or could not keep its pacing during this round.
  void set_limited() { limited_ = true; }

  // clamp_rate(rate * gain): what the lane paces at.
  double pacing_rate() const;
  // The largest delivery of this round and of the newest 10 rounds.
  double btl_bw() const;
  // Keeps r between max(min_rate, 62,500) and min(max_rate, rate_cap / lanes); the
  // ceiling wins when the two cross.
  double clamp_rate(double r) const;
  // Queueing-delay target in microseconds.
  double delay_target() const;
  // The gain that drains the excess queueing delay within a round, in [0.6, 0.95].
  double delay_gain() const;
  // The loss rate the path shows when not overloaded, with two standard errors of
  // margin for small rounds; 0 before any counted round.
  double loss_base() const;

  // The moves between rounds. The acknowledgement step makes them; they are public so
  // that a scripted test can put the controller where it wants. All fail never.
  // Thread: the lane's.
  //
  // A multiplicative decrease by the fraction x of the lower of the rate and what the
  // path delivered; remembers the rate before it for probes and undoing.
  void cut(uint64_t now_ns, double x);
  // Paces below the rate (gain 0.7..0.85, sized by the slope x) to drain a queue
  // without lowering the rate yet.
  void hold_start(uint64_t now_ns, double x);
  // Ends the hold: a path that delivered what it was sent before keeps the rate (it
  // was a pause); otherwise the rate drops to what got through.
  void hold_end(uint64_t now_ns, bool timed_out);
  // The loss-driven cubic mode, for a queue that another flow keeps full.
  void enter_compete(uint64_t now_ns);
  // Ends Startup. With an estimate (the delay-slope exit) the rate starts from it;
  // without one (the delay and round-end exits) from the bottleneck estimate.
  void enter_drain(uint64_t now_ns, std::optional<double> slope_estimate = std::nullopt);
  // Remembers the rate a slope cut estimated, floored at the clamp's lower bound.
  void set_cut_target(uint64_t now_ns, double estimate);
  // A rate at which the path built a queue; two such rates within 10 % of each other
  // and 20 s make (or move) the ceiling.
  void learn_ceiling(uint64_t now_ns, double r);

  // The reads those moves are judged by. Fail never. Thread: the lane's.
  //
  // How far the delivery of the last max(round, 100 ms) falls short of what was paced
  // in the same span before send_ns, loss allowance taken off; none without a delivery
  // figure or a pacing record.
  std::optional<double> shortfall(uint64_t send_ns) const;
  // The largest pacing rate in force during [from, to].
  double max_sent(uint64_t from_ns, uint64_t to_ns) const;
  // The line through the delay samples sent in [from, to]: their raw one-way delays,
  // or the recent minima at their time. None with fewer than 6 points, points over
  // less than 4/5 of the span, or a degenerate fit.
  std::optional<DelaySlope> delay_slope(uint64_t from_ns, uint64_t to_ns, bool raw) const;

  // Reads for the trace line.
  FalconPhase phase() const { return phase_; }
  double rate() const { return rate_; }
  double gain() const { return gain_; }
  double queue_delay() const { return owd_.queue_delay_us(); }  // us
  double jitter() const { return owd_.jitter_us(); }             // us
  double loss_round() const { return loss_round_; }
  double slope() const { return slope_; }
  double slope_z() const { return slope_z_; }
  double share() const { return share_; }
  double last_beta() const { return last_beta_; }
  double ceiling() const { return ceiling_; }
  bool hold() const { return hold_ != 0; }
  uint32_t probes() const { return probes_; }
  uint64_t cuts_slope() const { return cuts_slope_; }
  uint64_t cuts_delay() const { return cuts_delay_; }
  uint64_t cuts_loss() const { return cuts_loss_; }
  uint64_t cuts_skipped() const { return cuts_skipped_; }
  uint64_t holds() const { return holds_; }
  uint64_t stalls() const { return stalls_; }
  uint64_t ack_gaps() const { return ack_gaps_; }
  uint64_t compete_entries() const { return compete_entries_; }
  uint64_t round_time_ns() const { return round_time_; }
  uint64_t min_rtt_ns() const { return min_rtt_; }
  const FalconConfig& config() const { return config_; }

  // Reads of the state between rounds, for tests and diagnostics.
  double cruise_base() const { return cruise_base_; }
  uint64_t last_cut_ns() const { return last_cut_; }
  uint64_t hold_since_ns() const { return hold_; }  // 0: not holding
  double hold_rate() const { return hold_rate_; }
  double recover_rate() const { return recover_rate_; }
  uint64_t recover_until_ns() const { return recover_until_; }
  uint32_t probe_failures() const { return probe_failures_; }
  uint64_t probe_after_ns() const { return probe_after_; }
  uint64_t probe_start_ns() const { return probe_start_; }  // 0: no probe
  uint64_t probe_end_ns() const { return probe_end_; }
  double cut_target() const { return cut_target_; }
  double undo_rate() const { return undo_rate_; }
  double ceiling_candidate() const { return ceiling_candidate_; }
  uint64_t ceiling_until_ns() const { return ceiling_until_; }
  uint64_t quiet_until_ns() const { return quiet_until_; }
  double peak_rate() const { return peak_rate_; }
  uint64_t episode_start_ns() const { return episode_start_; }  // 0: none
  uint32_t low_delay_rounds() const { return low_delay_rounds_; }
  uint32_t growth_streak() const { return growth_streak_; }
  uint32_t loss_streak() const { return loss_streak_; }
  uint32_t over_target_rounds() const { return over_target_rounds_; }
  uint64_t share_probe_start_ns() const { return share_probe_start_; }  // 0: none
  uint32_t share_hits() const { return share_hits_; }
  double cubic_wmax() const { return cubic_wmax_; }  // packets
  double cubic_k() const { return cubic_k_; }        // seconds

 private:
  // The round-end update.
  void update(uint64_t now_ns);
  // One round in ns, at least 1 ms on a short path and 10 ms on others.
  uint64_t round_interval() const;
  // A minimum RTT under 2 ms.
  bool short_path() const;
  // The delay-target floor before the background policy raises it, us.
  double target_floor() const { return short_path() ? 12'000 : 2'500; }
  // min(floor, ceiling) of the clamp: the lowest rate the lane may pace at.
  double lowest_rate() const;
  bool ceiling_active(uint64_t now_ns) const { return ceiling_ > 0 && now_ns < ceiling_until_; }
  bool background() const { return config_.policy == RatePolicy::Background; }
  // What the path carried when asked to (DeliveryRounds::full_gain).
  double full_gain_delivery() const { return rounds_.full_gain(); }
  // The pacing rate recorded last at or before t (else the oldest; else the rate).
  double rate_in_force(uint64_t t_ns) const { return paced_.in_force(t_ns, rate_); }
  // Stores a measured slope for the trace and the cuts that look back at it.
  void note_slope(uint64_t now_ns, const DelaySlope& s);
  // Stops a running bandwidth probe and its gain.
  void cancel_probe();

  // The reactions inside the acknowledgement step.
  // Cruise only, after a delivery sample: the path delivers clearly more than before
  // the last cut.
  void catch_up(uint64_t now_ns);
  // Every ack: acknowledgement gaps (gap_us: receiver time since the previous ack),
  // the peak rate, the queue since the last cut, Cruise's delay episodes.
  void track_gaps(uint64_t now_ns, std::optional<int64_t> gap_us);
  // Every ack, by phase.
  void startup_react(const FalconAck& ack);
  void cruise_react(const FalconAck& ack);
  void compete_react(const FalconAck& ack);
  // Cruise's steps, tried in this order until one takes the acknowledgement: a running
  // hold (ended when the queue drained, the path paused or it lasted too long); a
  // bandwidth probe (started, or judged once its packets are acknowledged); quiet after
  // a gap; the pressure at a learned ceiling; a cut on a steep delay slope; a cut or a
  // hold on the queueing delay.
  struct CruiseReads {
    uint64_t now = 0;
    uint64_t sent = 0;  // send time of the acknowledged largest packet; 0: none
    double c = 0;       // queueing delay, us
    double g = 0;       // its target, us
    double thr = 0;     // the delay that holds instead of cutting, us
    uint64_t interval = 0;  // round_interval()
    uint64_t half = 0;      // half a round, at least 50 ms
  };
  void cruise_hold(const CruiseReads& a);
  bool cruise_probe(const CruiseReads& a);
  void cruise_at_ceiling(const CruiseReads& a);
  bool cruise_slope_cut(const CruiseReads& a);
  void cruise_delay_cut(const CruiseReads& a);
  // Cruise's round end: gain, growth, loss cuts, the move to Compete. counted: the
  // round held enough packets for its loss ratio v to count.
  void cruise_round(uint64_t now_ns, double v, bool counted, bool limited);

  FalconConfig config_;
  std::shared_ptr<const std::atomic<uint64_t>> rate_cap_;
  double rate_ = 0;
  double gain_ = 1.0;
  FalconPhase phase_ = FalconPhase::Startup;
  uint64_t round_time_ = 100'000'000;
  uint64_t min_rtt_ = 100'000'000;
  uint64_t next_update_ = 0;
  // next_update_ was set from the RTT stand-in, not from a measured round.
  bool round_on_stand_in_ = false;
  // When the round now gathering packets began.
  uint64_t round_began_ = 0;
  bool limited_ = false;
  // Packets of the round so far; a round too small to count carries them on.
  uint64_t round_delivered_ = 0;
  uint64_t round_lost_ = 0;
  double loss_round_ = 0;
  uint64_t round_packets_ = 0;
  double prev_loss_round_ = 0;
  uint64_t prev_round_packets_ = 0;
  uint64_t last_round_lost_ = 0;
  double cruise_base_ = 0;
  uint32_t probes_ = 0;
  uint64_t cuts_slope_ = 0, cuts_delay_ = 0, cuts_loss_ = 0, cuts_skipped_ = 0;
  uint64_t holds_ = 0, stalls_ = 0, ack_gaps_ = 0, compete_entries_ = 0;
  double slope_ = 0, slope_z_ = 0, share_ = 1.0, last_beta_ = 0, ceiling_ = 0;
  uint64_t slope_at_ = 0;
  double startup_best_ = 0;
  uint32_t startup_flat_rounds_ = 0;
  uint32_t startup_slope_streak_ = 0;
  uint64_t startup_delay_since_ = 0;
  double startup_delay_first_ = 0;
  uint64_t drain_deadline_ = 0;
  uint64_t last_cut_ = 0;
  uint32_t over_target_rounds_ = 0;
  double over_target_peak_ = 0;
  uint32_t low_delay_rounds_ = 0;
  uint32_t growth_streak_ = 0;
  uint32_t loss_streak_ = 0;
  uint32_t compete_low_rounds_ = 0;
  bool compete_doubling_ = false;
  double cubic_wmax_ = 0;  // packets
  double cubic_k_ = 0;     // seconds
  uint64_t cubic_epoch_ = 0;
  double compete_loss_base_ = 0;
  // The rate before the last cuts, which probes try to regain while it lasts.
  double recover_rate_ = 0;
  uint64_t recover_until_ = 0;
  uint32_t probe_failures_ = 0;
  uint64_t probe_after_ = 0;
  uint64_t probe_start_ = 0, probe_end_ = 0;  // 0: no probe
  double cut_target_ = 0;                     // 0: none
  double undo_rate_ = 0, undo_cruise_base_ = 0;
  uint32_t undo_growth_streak_ = 0;
  double cut_queue_max_ = 0;  // us
  uint64_t hold_ = 0;         // start of the running hold; 0: none
  double hold_rate_ = 0, hold_max_delivery_ = 0, hold_max_queue_delay_ = 0;
  double ceiling_candidate_ = 0;
  uint64_t ceiling_until_ = 0;
  uint64_t ceiling_pressure_since_ = 0;
  uint64_t episode_start_ = 0;  // 0: none
  double episode_rate_ = 0, episode_max_queue_delay_ = 0, episode_max_delivery_ = 0;
  double peak_rate_ = 0;
  uint64_t peak_until_ = 0;
  uint64_t quiet_until_ = 0;
  uint64_t share_probe_start_ = 0, share_probe_end_ = 0;  // 0: none
  double share_slope_before_ = 0;
  uint64_t share_probe_after_ = 0;
  uint32_t share_hits_ = 0;

  // What the receiver's reports tell; the decisions above read them.
  DeliveryEstimate delivery_;
  PacingRecord paced_;
  DeliveryRounds rounds_;
  LossBaseline losses_;
  OneWayDelay owd_;
  DelaySlopeFit slope_fit_;
};

}  // namespace tarlume
