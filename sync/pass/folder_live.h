// What the engine knows of one folder between passes and keeps only in memory: the
// next-pass instant, the fingerprints, the waiting counts, the change-feed position, the
// last report; and the values a pass ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarlume {

// One open problem of the server as the last posted report saw it.
struct ReportedProblem {
  int64_t problem_id = 0;
  bool has_retry = false;
  bool operator==(const ReportedProblem&) const = default;
};

// Instants are monotonic nanoseconds (WaitClock::now_ns). An absent folder reads as all
// fields absent or 0.
struct FolderLive {
  // Least free space a file held back for lack of room here needs.
  std::optional<uint64_t> room_needed_here;
  // Whole fingerprint of a full pass that ended in sync with nothing Done and a rescan
  // that matched; absent otherwise.
  std::optional<uint64_t> unchanged_fingerprint;
  std::optional<uint64_t> last_checked_ns;
  std::optional<uint64_t> last_report_ns;
  std::optional<std::vector<ReportedProblem>> reported_problems;
  uint64_t quiet_fingerprint = 0;  // settled fingerprint when next_pass_at_ns was set
  std::optional<uint64_t> next_pass_at_ns;
  int64_t since_seq = 0;  // only ever raised
  uint64_t waiting_files = 0;
  uint64_t waiting_receive_bytes = 0;
  uint64_t waiting_send_bytes = 0;
  bool operator==(const FolderLive&) const = default;
};

// The end-of-pass values the pass hands to SyncContext::finish_pass.
struct PassFinish {
  int64_t listing_head_seq = 0;  // since_seq is raised to it
  uint64_t waiting_files = 0;
  uint64_t waiting_receive_bytes = 0;
  uint64_t waiting_send_bytes = 0;
  std::optional<uint64_t> room_needed_here;       // smallest local room need, or none
  uint64_t settled_fingerprint = 0;               // becomes quiet_fingerprint
  std::optional<uint64_t> next_pass_at_ns;        // none when in sync
  std::optional<uint64_t> unchanged_fingerprint;  // the whole fingerprint when the rescan matched
  bool operator==(const PassFinish&) const = default;
};

// The end-of-pass update. Fails: never. Thread: any (the caller holds the live lock).
void apply_pass_finish(FolderLive& live, const PassFinish& finish);

}  // namespace tarlume
