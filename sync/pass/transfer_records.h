// Makes the per-file SyncTransfer of a pass: its rate limit and the two progress
// callbacks, which count the bytes moved from a base set by the first report and keep
// the limit by sleeping through the one clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "sync/remote/sync_remote.h"

namespace tarlume {

// The longest single sleep of throttle_progress, so that a stop is seen within it.
inline constexpr uint64_t kThrottleSliceNs = 100'000'000;

// What the two callbacks of one transfer share besides the SyncTransfer's own members.
struct TransferPace {
  WaitClock clock;
  uint64_t start_ns = 0;  // monotonic, when the record was made
  // The first reported count; kNoBase until then. Set once, by either callback.
  static constexpr uint64_t kNoBase = UINT64_MAX;
  std::atomic<uint64_t> base{kNoBase};
};

// A fresh record: rate limit on when `limit_bps` is given and not 0, started now; its
// callbacks call throttle_progress and count_progress with a pace of their own.
// Fails: never. Thread: any.
SyncTransfer new_sync_transfer(std::optional<uint64_t> limit_bps, WaitClock clock);

// Sets the base at the first report, stores bytes moved (v - base, 0 below it), and with
// the limit on sleeps until bytes moved / rate seconds have passed since the start, in
// slices of at most kThrottleSliceNs, returning early once the stop flag is set.
// Fails: never. Thread: the transfer's.
void throttle_progress(const SyncTransfer& transfer, TransferPace& pace, uint64_t cumulative);

// The first step of throttle_progress alone; answers the bytes moved.
// Fails: never. Thread: the transfer's.
uint64_t count_progress(const SyncTransfer& transfer, TransferPace& pace, uint64_t cumulative);

}  // namespace tarlume
