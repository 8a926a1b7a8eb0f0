// The status report a device posts after a pass: what it is doing, each folder's state,
// the open problems, counters and recent events, written as compact JSON with its keys
// in a fixed order and the keys without a value left out (never null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarlume {

struct SyncReportFolder {
  std::string root_id;
  std::string path;
  std::string name;
  std::string direction;
  std::optional<std::string> local_path;
  std::string state;
  uint64_t waiting_files = 0;
  uint64_t waiting_bytes = 0;
  std::optional<std::string> last_checked_at;
  uint64_t attention_count = 0;
  bool operator==(const SyncReportFolder&) const = default;
};

struct SyncReportProblem {
  std::string kind;
  std::string severity;
  std::string sentence;
  uint64_t count = 0;
  std::string root_id;
  std::string path;
  std::vector<std::string> files;
  bool operator==(const SyncReportProblem&) const = default;
};

struct SyncReportStatus {
  bool paused = false;
  uint64_t waiting_files = 0;
  uint64_t waiting_bytes = 0;
  uint64_t speed_bps = 0;
  std::optional<uint64_t> eta_secs;
  uint64_t attention_count = 0;
  std::optional<std::string> last_checked_at;
  std::vector<SyncReportFolder> folders;
  uint64_t waiting_receive_bytes = 0;
  uint64_t waiting_send_bytes = 0;
  std::optional<std::string> doing;
  std::vector<SyncReportProblem> problems;
  bool operator==(const SyncReportStatus&) const = default;
};

struct SyncReportEvent {
  std::string root_id;
  std::string path;
  std::string action;
  int64_t size = 0;
  std::optional<std::string> checksum;
  std::optional<std::string> detail;
  bool operator==(const SyncReportEvent&) const = default;
};

struct SyncReport {
  SyncReportStatus status;
  std::string client_version;
  int64_t files_sent = 0;
  int64_t bytes_sent = 0;
  int64_t files_received = 0;
  int64_t bytes_received = 0;
  std::vector<SyncReportEvent> events;
  bool operator==(const SyncReport&) const = default;
};

// The report's body: {"status":{...},"clientVersion":...,"events":[...]}.
// Fails: never. Thread: any.
std::string sync_report_json(const SyncReport& report);

}  // namespace tarlume
