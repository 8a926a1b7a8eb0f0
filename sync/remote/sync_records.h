// The records a sync server's listing and change feed answer with, read strictly (keys
// exact, unknown keys skipped, a key twice or a required key missing fails the reply,
// optional keys absent or null read as none, only white space after the object), and
// the storage figures written back out for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// Storage of one root, in bytes.
struct ServerUsage {
  uint64_t used = 0;
  std::optional<uint64_t> limit;      // none: the server sets no limit
  std::optional<uint64_t> remaining;  // bytes still free under the limit
  bool operator==(const ServerUsage&) const = default;
};
// Writes all three keys, none as null.
void json_fields(json::Fields& f, ServerUsage& u);

// One file or folder of a listing.
struct ServerFileEntry {
  std::string path;  // within the root, parts separated by "/"
  std::string kind;  // "folder" for a folder; anything else is a file
  uint64_t size = 0;
  std::optional<int64_t> modified_unix;
  std::optional<std::string> version;  // kept and passed on as received
  std::optional<std::string> blake3;
  bool operator==(const ServerFileEntry&) const = default;
};
void json_fields(json::Fields& f, ServerFileEntry& e);

// One page of a listing.
struct ServerListPage {
  std::string root_id;
  std::vector<ServerFileEntry> entries;  // in the server's order
  std::optional<std::string> next;       // the cursor of the next page; none on the last
  int64_t head_seq = 0;                  // the feed's position when the page was made
  std::optional<ServerUsage> usage;
  bool operator==(const ServerListPage&) const = default;
};
void json_fields(json::Fields& f, ServerListPage& p);

// One entry of the change feed; `event_kind` and `created_at` are carried, not read.
struct ServerChange {
  int64_t seq = 0;
  std::string root_id;
  std::string path;
  std::string event_kind;
  std::string created_at;
  std::optional<std::string> old_path;
  std::optional<std::string> checksum;
  std::optional<std::string> actor_device_id;
  std::optional<int64_t> mtime_unix;
  std::optional<int64_t> size;
  bool operator==(const ServerChange&) const = default;
};
void json_fields(json::Fields& f, ServerChange& c);

// A reply of the change feed.
struct ChangesPage {
  std::vector<ServerChange> changes;  // after `since`, in the server's order
  int64_t head_seq = 0;
  bool reset_required = false;
  int64_t min_seq = 0;  // carried, not used by the pass
  bool operator==(const ChangesPage&) const = default;
};
void json_fields(json::Fields& f, ChangesPage& p);

// A server-side checksum job, as starting and reading it answer.
struct ChecksumJobInfo {
  std::string id;
  std::string root_id;
  std::string folder_path;
  std::string status;  // "running" until the job ends; any other value has ended it
  uint64_t files_total = 0;
  uint64_t files_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  std::optional<std::string> error;  // the server's reason when the job failed
  bool running() const { return status == "running"; }
  bool operator==(const ChecksumJobInfo&) const = default;
};
void json_fields(json::Fields& f, ChecksumJobInfo& j);

// The whole body as one record.
// Fails: the JSON reader's text with its place ("missing field `headSeq` at line 1
// column 40", "duplicate field `path`", "trailing characters", "invalid value: integer
// `-1`, expected u64"). Thread: any.
Result<ServerListPage> read_list_page(std::string_view body);
Result<ChangesPage> read_changes_page(std::string_view body);
Result<ChecksumJobInfo> read_checksum_job(std::string_view body);

// {"used":N,"limit":N|null,"remaining":N|null}. Fails: never. Thread: any.
std::string server_usage_json(const ServerUsage& usage);

// The `headSeq` of an operation's reply: an object's integer member in the signed 64-bit
// range, else 0 (not JSON, no member, null, a text, a fraction, too large).
// Fails: never. Thread: any.
int64_t read_op_head_seq(std::string_view body);

}  // namespace tarlume
