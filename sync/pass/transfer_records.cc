// Makes the per-file SyncTransfer of a pass and keeps its progress and rate limit.
#include "sync/pass/transfer_records.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tarlume {

// Turns the cumulative byte counts that a transfer reports into bytes moved, and holds the
// transfer to its rate. new_sync_transfer gives both callbacks one shared TransferPace, so
// whichever reports first fixes the base for both. A first report of 500 stores 0 moved, and a
// later 800 stores 300. throttle_progress counts before it sleeps, so the stored figure is current
// while the transfer waits.
uint64_t count_progress(const SyncTransfer& transfer, TransferPace& pace, uint64_t cumulative) {
  uint64_t expected = TransferPace::kNoBase;
  pace.base.compare_exchange_strong(expected, cumulative);
  const uint64_t base = pace.base.load();
  const uint64_t moved = cumulative > base ? cumulative - base : 0;
  transfer.bytes_moved->store(moved);
  return moved;
}

void throttle_progress(const SyncTransfer& transfer, TransferPace& pace, uint64_t cumulative) {
  const uint64_t moved = count_progress(transfer, pace, cumulative);
  if (!transfer.rate_limit_on || transfer.rate == 0) return;
  const double target_secs = static_cast<double>(moved) / static_cast<double>(transfer.rate);
  const double target_ns_f = std::floor(target_secs * 1e9);
  // A double beyond the uint64_t range cannot be cast, so targets from 1.8e19 ns, just under 2^64,
  // become the maximum.
  const uint64_t target_ns = target_ns_f >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(target_ns_f);
  while (!transfer.stop->load()) {
    const uint64_t now = pace.clock.now_ns();
    // A clock reading before the start counts as no time passed instead of wrapping to a huge
    // elapsed time.
    const uint64_t elapsed = now > pace.start_ns ? now - pace.start_ns : 0;
    if (elapsed >= target_ns) return;
    pace.clock.sleep_ns(std::min(target_ns - elapsed, kThrottleSliceNs));
  }
}

SyncTransfer new_sync_transfer(std::optional<uint64_t> limit_bps, WaitClock clock) {
  SyncTransfer t;
  t.rate_limit_on = limit_bps.has_value() && *limit_bps != 0;
  t.rate = limit_bps.value_or(0);
  auto pace = std::make_shared<TransferPace>();
  // Read before the clock is moved into the pace on the next line.
  pace->start_ns = clock.now_ns();
  pace->clock = std::move(clock);
  // The callbacks hold the shared members, not the record, so nothing holds itself.
  SyncTransfer view;
  view.rate_limit_on = t.rate_limit_on;
  view.rate = t.rate;
  view.stop = t.stop;
  view.bytes_moved = t.bytes_moved;
  view.busy = t.busy;
  view.info = t.info;
  t.throttle_progress = std::make_shared<const std::function<void(uint64_t)>>(
      [view, pace](uint64_t v) { throttle_progress(view, *pace, v); });
  t.count_progress = std::make_shared<const std::function<uint64_t(uint64_t)>>(
      [view, pace](uint64_t v) { return count_progress(view, *pace, v); });
  return t;
}

}  // namespace tarlume
