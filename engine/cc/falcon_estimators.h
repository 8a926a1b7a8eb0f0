// Keeps what Falcon estimates from the receiver's reports, apart from what it decides:
// the delivery rate and the receiver's gaps between acknowledgements, the pacing rates
// in force, the bottleneck bandwidth of recent rounds, the loss baseline, the one-way
// delay (its base, recent minimum, jitter and the queueing delay between them) and the
// least-squares slope of the delay over send time.
//
// Pure bookkeeping: every reading comes in as an argument and nothing here reads a clock
// or decides a rate. Each ring keeps its storage for the lane's life, so once warm an
// acknowledgement allocates nothing. One estimator belongs to its controller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/ring.h"

namespace tarlume {

// A least-squares line through one-way delay over send time: seconds of added delay
// per second of sending, and its standard error.
struct DelaySlope {
  double slope = 0;
  double std_error = 0;
};

// Bytes per second the receiver reports as delivered, from its byte counts over its own
// clock, and the receiver time between two reports.
class DeliveryEstimate {
 public:
  // Takes one acknowledgement's receiver clock (32-bit microseconds, unwrapped here) and
  // byte count; keeps the newest 2 s of receiver time (and at least two reports).
  // Answers the receiver time since the previous report, none for the first.
  // Fails: never. Thread: the controller's.
  std::optional<int64_t> take(uint32_t recv_clock_us, uint64_t bytes_received);

  // Measures the rate over the newest report and the newest one at least `span_us`
  // older (never the newest itself), in wire bytes per second; true when there was one
  // and it delivered, and rate() holds the result.
  // Fails: never. Thread: the controller's.
  bool measure(int64_t span_us);

  // The rate delivered between the newest report and the newest at or before
  // `span_us` before it; none without such a report, or when the two go backwards.
  std::optional<double> delivered_over(int64_t span_us) const;

  // The last measured rate, 0 before any.
  double rate() const { return rate_; }

 private:
  struct Report {
    int64_t clock_us;
    uint64_t bytes;
  };
  // How many reports have a receiver clock at or before clock_us.
  size_t reports_through(int64_t clock_us) const;

  std::optional<uint32_t> last_clock_;
  int64_t clock_us_ = 0;
  double rate_ = 0;
  Ring<Report> window_{256};
};

// The pacing rates the lane was given, by time, so that what was sent in any span can be
// set beside what arrived.
class PacingRecord {
 public:
  // Notes `rate` at `now_ns` when it differs from the last noted or a millisecond has
  // passed; the oldest entries go past 4,096. Fails: never. Thread: the controller's.
  void note(uint64_t now_ns, double rate);
  // The rate noted last at or before t (else the oldest; else `fallback`).
  double in_force(uint64_t t_ns, double fallback) const;
  // The largest rate noted in [from, to], or 0 when none was.
  double max_noted(uint64_t from_ns, uint64_t to_ns) const;
  // The time-weighted mean over [from, to]; in_force(to) without entries or span.
  double mean(uint64_t from_ns, uint64_t to_ns, double fallback) const;

 private:
  struct RateAt {
    uint64_t at_ns;
    double rate;
  };
  Ring<RateAt> history_{256};
};

// The largest deliveries of the round now gathering and of the rounds before it, also
// of the rounds paced at full gain: the bottleneck bandwidth estimates.
class DeliveryRounds {
 public:
  // A delivery sample of this round. Fails: never. Thread: the controller's.
  void add(double sample) { round_max_ = std::max(round_max_, sample); }
  // The gain fell below 1 during this round.
  void gain_low() { gain_was_low_ = true; }
  // Ends the round; the next starts low when `gain_low_now`.
  void end_round(bool gain_low_now);
  // The largest delivery of this round and of the newest 10 rounds.
  double btl_bw() const;
  // The largest of this round (unless the gain was low in it) and of the two newest
  // rounds at full gain: what the path carried when asked to.
  double full_gain() const;

 private:
  double round_max_ = 0;
  bool gain_was_low_ = false;
  Ring<double> history_{32};
  Ring<double> full_gain_history_{16};
};

// The loss the path shows when not overloaded, from the newest 20 rounds that counted.
class LossBaseline {
 public:
  // A counted round: its loss ratio and packets. Fails: never. Thread: the controller's.
  void add(double ratio, uint64_t packets);
  // The smallest round ratio, rounds of up to 499 packets with two standard errors of
  // margin; 0 before any round.
  double base() const;

 private:
  struct Round {
    double ratio;
    uint64_t packets;
  };
  Ring<Round> rounds_{32};
};

// The one-way delay from the acknowledgements' clock offsets: its raw value (unwrapped,
// counting from the first), its jitter, the base (the smallest over 10 s, in buckets of
// a second), the recent minimum (over a window of a quarter round to a round) and the
// queueing delay between those two. Microseconds.
class OneWayDelay {
 public:
  // Takes the clock offset of an acknowledgement that covered data, at `now_ns`, with
  // rounds of `round_ns`. Fails: never. Thread: the controller's.
  void take(uint64_t now_ns, uint32_t min_clock_offset_us, uint64_t round_ns);

  int64_t raw_us() const { return raw_; }
  int64_t recent_min_us() const { return recent_min_; }
  double jitter_us() const { return jitter_; }
  double queue_delay_us() const { return queue_delay_; }

 private:
  struct DelayAt {
    uint64_t at_ns;
    int64_t owd_us;
  };
  std::optional<uint32_t> last_wrapped_;
  int64_t raw_ = 0;
  int64_t recent_min_ = 0;
  int64_t base_min_ = 0;
  double jitter_ = 0;
  double queue_delay_ = 0;
  Ring<DelayAt> base_buckets_{16};
  Ring<DelayAt> recent_{64};
};

// The one-way delay samples by send time, with running sums so that the line through
// any span costs two look-ups, not a pass.
class DelaySlopeFit {
 public:
  // Adds the sample of a packet sent at `sent_ns`: its raw delay and the recent minimum
  // then. Every few seconds the sums start again from the oldest sample kept, before
  // they grow enough to lose precision. Fails: never. Thread: the controller's.
  void add(uint64_t sent_ns, int64_t owd_us, int64_t recent_min_us);
  // Drops the samples sent before `keep_from_ns` (not the newest).
  void drop_before(uint64_t keep_from_ns);
  // The line through the samples sent in [from, to]: their raw delays, or the recent
  // minima at their time. None with fewer than 6 points, points over less than 4/5 of
  // the span, or a degenerate fit. Fails: never. Thread: the controller's.
  std::optional<DelaySlope> fit(uint64_t from_ns, uint64_t to_ns, bool raw) const;

 private:
  // x is the send time after ref_ns_ and y the delay (raw or windowed) after its
  // value then, in seconds.
  struct Sums {
    double x = 0, xx = 0;
    double y_raw = 0, xy_raw = 0, yy_raw = 0;
    double y_win = 0, xy_win = 0, yy_win = 0;
  };
  struct Sample {
    uint64_t at_ns;  // when the packet was sent
    int64_t owd_us;
    int64_t recent_min_us;
    Sums through;  // up to this sample, this one included
  };
  // This sample's own terms of the sums.
  Sums terms(const Sample& d) const;

  uint64_t ref_ns_ = 0;
  int64_t ref_raw_us_ = 0, ref_win_us_ = 0;
  Ring<Sample> samples_{256};
};

}  // namespace tarlume
