/*
 * Turns acknowledgement readings into rolling estimates: each class appends a reading to a bounded
 * ring and answers queries from what is still held. The classes never call one another, so the
 * caller carries values between them, such as a raw delay and its recent minimum into the slope
 * fit. Lookups by time use the shared bisection helpers, which rely on entries being appended in
 * time order. Delivery must take a report before it can measure, and rounds gather samples until
 * they are ended.
 */
#include "engine/cc/falcon_estimators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarlume {
namespace {

constexpr double kWireScale = 1500.0 / 1472;  // payload bytes to a full datagram's wire size
constexpr int64_t kDeliveryWindowUs = 2'000'000;
// With a steady rate noted continually, one entry per millisecond makes this about 4 s of history;
// frequent rate changes shorten it.
constexpr size_t kRateHistory = 4096;
constexpr size_t kRoundMaxHistory = 30;
constexpr size_t kRoundMaxFullGain = 10;
constexpr size_t kLossRounds = 20;
constexpr size_t kOwdSamples = 4096;
constexpr uint64_t kBaseBucketNs = 1'000'000'000;
constexpr uint64_t kBaseWindowNs = 10'000'000'000;
constexpr uint64_t kRecentWindowFloorNs = 10'000'000;
constexpr uint64_t kSumsRebaseNs = 4'000'000'000;

// b - a, or 0 when a is later.
uint64_t elapsed(uint64_t a, uint64_t b) { return b > a ? b - a : 0; }

template <class T>
void push_bounded(Ring<T>& ring, T v, size_t limit) {
  // Dropping first keeps the ring at `limit` slots.
  while (!ring.empty() && ring.size() >= limit) ring.pop_front();
  ring.push_back(std::move(v));
}

// The wrapping 32-bit clock as a running 64-bit one; the first value reads 0.
void unwrap(std::optional<uint32_t>& last, int64_t& unwrapped, uint32_t wrapped) {
  // The difference is taken modulo 2^32 and then read as signed, so a wrap counts as a small step:
  // from 0xFFFFFFF0 to 0x10 adds 32. Backward steps come out negative. Two readings must lie less
  // than 2^31 apart for this to hold.
  if (last) unwrapped += static_cast<int32_t>(wrapped - *last);
  last = wrapped;
}

// How many entries of a ring ordered by key(entry) have a key at or before t, by
// bisection.
template <class R, class T, class Key>
size_t entries_through_by(const R& ring, T t, Key key) {
  size_t lo = 0, hi = ring.size();
  // Entries below lo have keys at or before t and entries from hi on have later ones, so where the
  // two meet is the count. An empty ring gives 0.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(ring[mid]) <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The same for a time-ordered ring.
template <class R>
size_t entries_through(const R& ring, uint64_t t) {
  return entries_through_by(ring, t, [](const auto& e) { return e.at_ns; });
}

// How many entries lie before t.
template <class R>
size_t entries_before(const R& ring, uint64_t t) {
  // Zero is handled apart because t - 1 would wrap to the largest time and count every entry.
  return t == 0 ? 0 : entries_through(ring, t - 1);
}

}  // namespace

// --- Delivery ---------------------------------------------------------------------------

std::optional<int64_t> DeliveryEstimate::take(uint32_t recv_clock_us, uint64_t bytes_received) {
  // A first reading of 0 is a reading like any other: only no previous ack means none.
  const bool had_clock = last_clock_.has_value();
  const int64_t prev_clock = clock_us_;
  unwrap(last_clock_, clock_us_, recv_clock_us);
  window_.push_back(Report{clock_us_, bytes_received});
  // Two reports stay even when they lie more than 2 s apart, so sparse acknowledgements still
  // leave a pair to measure between.
  while (window_.size() > 2 && window_.back().clock_us - window_.front().clock_us > kDeliveryWindowUs) {
    window_.pop_front();
  }
  return had_clock ? std::optional<int64_t>(clock_us_ - prev_clock) : std::nullopt;
}

size_t DeliveryEstimate::reports_through(int64_t clock_us) const {
  // The receiver clock only grows along the window (the lane drops acks that go
  // back), so the entries are found by bisection.
  return entries_through_by(window_, clock_us, [](const Report& d) { return d.clock_us; });
}

bool DeliveryEstimate::measure(int64_t span) {
  const Report& newest = window_.back();
  // The newest entry at least the span older than the newest (never the newest).
  const size_t at = std::min(reports_through(newest.clock_us - span), window_.size() - 1);
  // A failed measurement leaves rate_ at its last good value. With reports at 0, 40,000 and
  // 100,000 us and a span of 50,000, two entries qualify and the one at 40,000 is used.
  if (at == 0) return false;
  const Report& old = window_[at - 1];
  if (!(old.bytes <= newest.bytes && newest.clock_us - old.clock_us >= span)) return false;
  const double seconds = static_cast<double>(newest.clock_us - old.clock_us) / 1e6;
  // Divides by the real distance between the reports, not the span asked for: 60,000 bytes over
  // 0.06 s is 1,000,000 B/s, about 1,019,000 on the wire.
  rate_ = static_cast<double>(newest.bytes - old.bytes) / seconds * kWireScale;
  return true;
}

// Unlike measure, this leaves rate_ alone, so spans can be compared without disturbing the stored
// rate.
std::optional<double> DeliveryEstimate::delivered_over(int64_t span_us) const {
  if (window_.empty()) return std::nullopt;
  const Report& newest = window_.back();
  const size_t at = reports_through(newest.clock_us - span_us);
  if (at == 0) return std::nullopt;
  const Report& old = window_[at - 1];
  if (old.bytes > newest.bytes || newest.clock_us <= old.clock_us) return std::nullopt;
  return static_cast<double>(newest.bytes - old.bytes) /
         (static_cast<double>(newest.clock_us - old.clock_us) / 1e6) * kWireScale;
}

// --- Pacing record ----------------------------------------------------------------------

void PacingRecord::note(uint64_t now, double rate) {
  // Repeating an unchanged rate every millisecond gives max_noted entries to find inside a span
  // during which the rate never changed.
  if (history_.empty() || history_.back().rate != rate || elapsed(history_.back().at_ns, now) >= 1'000'000) {
    push_bounded(history_, RateAt{now, rate}, kRateHistory);
  }
}

double PacingRecord::in_force(uint64_t t, double fallback) const {
  if (history_.empty()) return fallback;
  const size_t n = entries_through(history_, t);
  return history_[n == 0 ? 0 : n - 1].rate;
}

double PacingRecord::max_noted(uint64_t from, uint64_t to) const {
  double best = 0;
  // Walks back from the last entry at or before `to`. A rate noted before `from` is not counted,
  // even if it was still in force then.
  for (size_t i = entries_through(history_, to); i > 0 && history_[i - 1].at_ns >= from; --i) {
    best = std::max(best, history_[i - 1].rate);
  }
  return best;
}

// Integrates the rate as a step function. With 100 noted at 0 and 200 at 30, the mean over [10,
// 50] is (100 * 20 + 200 * 20) / 40 = 150. If `from` precedes the oldest entry, that entry's rate
// is stretched back to it.
double PacingRecord::mean(uint64_t from, uint64_t to, double fallback) const {
  if (history_.empty() || to <= from) return in_force(to, fallback);
  double sum = 0;
  uint64_t at = from;
  double r = in_force(from, fallback);
  for (size_t i = entries_through(history_, from); i < history_.size(); ++i) {
    const RateAt& e = history_[i];
    if (e.at_ns > to) break;
    sum += r * static_cast<double>(e.at_ns - at);
    at = e.at_ns;
    r = e.rate;
  }
  sum += r * static_cast<double>(to - at);
  return sum / static_cast<double>(to - from);
}

// --- Rounds -----------------------------------------------------------------------------

void DeliveryRounds::end_round(bool gain_low_now) {
  push_bounded(history_, round_max_, kRoundMaxHistory);
  // The flag still describes the round now ending, so it is saved before being overwritten with
  // the next round's starting state.
  const bool was_low = gain_was_low_;
  gain_was_low_ = gain_low_now;
  if (!was_low) push_bounded(full_gain_history_, round_max_, kRoundMaxFullGain);
  round_max_ = 0;
}

double DeliveryRounds::btl_bw() const {
  double best = round_max_ > 0 ? round_max_ : 0;
  const size_t n = history_.size();
  // Taking the smaller of n and 10 keeps the unsigned subtraction from wrapping while fewer than
  // 10 rounds are held.
  for (size_t i = n - std::min<size_t>(n, 10); i < n; ++i) {
    if (history_[i] > best) best = history_[i];
  }
  return best;
}

double DeliveryRounds::full_gain() const {
  double r = gain_was_low_ ? 0 : round_max_;
  const size_t n = full_gain_history_.size();
  for (size_t i = n - std::min<size_t>(n, 2); i < n; ++i) r = std::max(r, full_gain_history_[i]);
  return r;
}

void LossBaseline::add(double ratio, uint64_t packets) { push_bounded(rounds_, Round{ratio, packets}, kLossRounds); }

double LossBaseline::base() const {
  if (rounds_.empty()) return 0;
  double m = 1;
  for (size_t i = 0; i < rounds_.size(); ++i) {
    const double p = rounds_[i].ratio;
    const double n = static_cast<double>(rounds_[i].packets);
    // Small rounds are noisy: two standard errors keep one lucky round from
    // setting the baseline.
    const double v = rounds_[i].packets <= 499 ? p + 2 * std::sqrt((1 - p) * std::max(p, 1 / n) / n) : p;
    m = std::min(m, v);
  }
  return m;
}

// --- One-way delay ----------------------------------------------------------------------

void OneWayDelay::take(uint64_t now, uint32_t min_clock_offset_us, uint64_t round_ns) {
  const bool first = !last_wrapped_;
  const int64_t prev = raw_;
  unwrap(last_wrapped_, raw_, min_clock_offset_us);
  // Moves a sixteenth of the way to the newest change: from 0, a 160 us step gives 10 us. The
  // first reading has no predecessor and is left out.
  if (!first) jitter_ += (static_cast<double>(std::llabs(raw_ - prev)) - jitter_) / 16;

  // A bucket is stamped with its first reading's time and keeps only its smallest delay. It
  // expires as a whole by that stamp, so its later readings can leave when little more than 9 s
  // old.
  if (base_buckets_.empty() || elapsed(base_buckets_.back().at_ns, now) > kBaseBucketNs - 1) {
    base_buckets_.push_back(DelayAt{now, raw_});
  } else {
    base_buckets_.back().owd_us = std::min(base_buckets_.back().owd_us, raw_);
  }
  while (elapsed(base_buckets_.front().at_ns, now) > kBaseWindowNs) base_buckets_.pop_front();
  base_min_ = base_buckets_.front().owd_us;
  for (size_t i = 1; i < base_buckets_.size(); ++i) base_min_ = std::min(base_min_, base_buckets_[i].owd_us);

  recent_.push_back(DelayAt{now, raw_});
  const uint64_t jitter_ns = static_cast<uint64_t>(3 * jitter_ * 1'000);
  // Three times the jitter, a quarter round or 10 ms, whichever is largest, but never over a
  // round. With a 40 ms round, 5,000 us of jitter gives 15 ms; with a 6 ms round the cap wins and
  // gives 6 ms.
  const uint64_t window = std::min(std::max({jitter_ns, round_ns / 4, kRecentWindowFloorNs}), round_ns);
  while (elapsed(recent_.front().at_ns, now) > window) recent_.pop_front();
  recent_min_ = recent_.front().owd_us;
  for (size_t i = 1; i < recent_.size(); ++i) recent_min_ = std::min(recent_min_, recent_[i].owd_us);
  // Both minima count from the same first reading, so that arbitrary origin cancels out.
  queue_delay_ = static_cast<double>(std::max<int64_t>(recent_min_ - base_min_, 0));
}

// --- Delay slope ------------------------------------------------------------------------

DelaySlopeFit::Sums DelaySlopeFit::terms(const Sample& d) const {
  // The signed cast turns a send time before the reference into a negative x instead of a huge
  // one.
  const double x = static_cast<double>(static_cast<int64_t>(d.at_ns - ref_ns_)) * 1e-9;
  const double yr = static_cast<double>(d.owd_us - ref_raw_us_) * 1e-6;
  const double yw = static_cast<double>(d.recent_min_us - ref_win_us_) * 1e-6;
  return Sums{x, x * x, yr, x * yr, yr * yr, yw, x * yw, yw * yw};
}

void DelaySlopeFit::add(uint64_t sent, int64_t owd, int64_t recent_min) {
  const auto add = [](const Sums& a, const Sums& b) {
    return Sums{a.x + b.x,         a.xx + b.xx,         a.y_raw + b.y_raw,
                a.xy_raw + b.xy_raw, a.yy_raw + b.yy_raw, a.y_win + b.y_win,
                a.xy_win + b.xy_win, a.yy_win + b.yy_win};
  };
  Sample d{sent, owd, recent_min, {}};
  // Stored sums are valid only for the reference they were built with, so moving it means
  // recomputing `through` for every sample kept. An empty ring takes the new sample as its own
  // reference, making all its terms zero.
  if (samples_.empty() || sent < ref_ns_ || sent - ref_ns_ > kSumsRebaseNs) {
    const Sample& first = samples_.empty() ? d : samples_.front();
    ref_ns_ = std::min(first.at_ns, sent);
    ref_raw_us_ = first.owd_us;
    ref_win_us_ = first.recent_min_us;
    Sums sum;
    for (size_t i = 0; i < samples_.size(); ++i) {
      sum = add(sum, terms(samples_[i]));
      samples_[i].through = sum;
    }
  }
  // Must follow any rebase, since it extends the last running sum. Samples leaving the front need
  // no correction, because fit uses only differences of sums.
  d.through = add(samples_.empty() ? Sums{} : samples_.back().through, terms(d));
  push_bounded(samples_, d, kOwdSamples);
}

void DelaySlopeFit::drop_before(uint64_t keep_from) {
  while (samples_.front().at_ns < keep_from) samples_.pop_front();
}

std::optional<DelaySlope> DelaySlopeFit::fit(uint64_t from, uint64_t to, bool raw) const {
  const size_t lo = entries_before(samples_, from);
  const size_t hi = entries_through(samples_, to);
  if (hi < lo + 6) return std::nullopt;
  // Points bunched in one part of the span are refused: a 100 ms span needs at least 80 ms between
  // first and last.
  if (static_cast<double>(samples_[hi - 1].at_ns - samples_[lo].at_ns) < 0.8 * static_cast<double>(elapsed(from, to))) {
    return std::nullopt;
  }
  // The sums over [lo, hi) from the running ones; the moments about the mean do not
  // depend on where x and y count from.
  const Sums& last = samples_[hi - 1].through;
  const Sums& first = samples_[lo].through;
  // The first sample's running sum includes its own terms, so subtracting it removes them and they
  // are added back. For x of 2, 3, 4, 5 the running sums are 2, 5, 9, 14, and the last three give
  // 14 - 5 + 3 = 12. This also works when lo is 0 and no earlier sum exists.
  const Sums own = terms(samples_[lo]);
  const double n = static_cast<double>(hi - lo);
  const double sx = last.x - first.x + own.x;
  const double sxx = last.xx - first.xx + own.xx;
  const double sy = raw ? last.y_raw - first.y_raw + own.y_raw : last.y_win - first.y_win + own.y_win;
  const double sxy = raw ? last.xy_raw - first.xy_raw + own.xy_raw : last.xy_win - first.xy_win + own.xy_win;
  const double syy = raw ? last.yy_raw - first.yy_raw + own.yy_raw : last.yy_win - first.yy_win + own.yy_win;
  const double cxx = sxx - sx * sx / n;
  const double cxy = sxy - sx * sy / n;
  const double cyy = syy - sy * sy / n;
  const double dxx = n * cxx;  // n Sum x^2 - (Sum x)^2
  // Send times that are all but identical leave no spread in x, and the slope would divide by
  // nearly zero.
  if (std::abs(dxx) < 1e-18) return std::nullopt;
  const double slope = cxy / cxx;
  // The sum of squared residuals of the least-squares line.
  const double residual = std::max(cyy - slope * cxy, 0.0);
  // Two degrees of freedom go to the line's slope and intercept. The floor applied to this below,
  // 4e-10 s^2, equals a typical residual of 20 us.
  const double s2 = residual / std::max(n - 2, 1.0);
  // A floor under the residual: delays come in whole microseconds, so a perfect
  // line would otherwise look infinitely sure.
  const double std_error = std::sqrt(std::max(s2, 4e-10) * n / std::max(dxx, 0.0));
  if (!std::isfinite(slope) || !std::isfinite(std_error)) return std::nullopt;
  return DelaySlope{slope, std_error};
}

}  // namespace tarlume
