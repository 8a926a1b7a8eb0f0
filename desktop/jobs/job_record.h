// Keeps one job of the window's job table as transfers.json stores it: its 44 keys in
// their order, the records nested in them and the live fields that the file never
// holds; with the one job writer (pretty for the file, compact for the snapshot), the
// save of the whole table and its reading at start-up.
//
// Read as the stored records are: keys in any order, a key twice refused, unknown keys
// and the keys the file only records ("rateBps", "phase", "step", "resumableHere",
// "retryAt", "waitingForLink", "comparing", "lanesRunning", "lanesFrom", "lanesWhy",
// "lanesPending", "route", "checking", "httpsBeside") skipped with their values, so they
// come back empty. Or as an array of the 30 read values in key order that reaches
// "finishedAt" at least. Written with every key, but "again" when there is none and the
// ticket's "webPort" when it is the standard port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "desktop/jobs/job_state.h"
#include "desktop/jobs/run_handle.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/jobs/worker_job_table.h"
#include "desktop/store/settings.h"
#include "receive/api/ticket_types.h"

namespace tarlume {

inline constexpr std::string_view kTransfersFile = "transfers.json";

// A file of an upload whose name the other side already uses for a different file.
struct FileClash {
  std::string path;  // within the transfer
  uint64_t local_bytes = 0;
  std::optional<uint64_t> local_modified;         // Unix seconds
  std::optional<uint64_t> remote_bytes;           // none: the server does not show it
  std::optional<std::string> remote_modified;     // the server's date-time text
  std::optional<std::string> checksum_unavailable;  // the server's reason; none: it has one
  bool operator==(const FileClash&) const = default;
};
// "path" and "localBytes" required, the rest null when missing; errors name
// "struct FileClash". Fails: the reader's texts. Thread: any.
void json_fields(json::Fields& f, FileClash& c);

struct Job {
  uint64_t id = 0;
  TicketView ticket;  // set with set_ticket, which sets driven.size with it
  std::filesystem::path local;
  // The members behind "state", "done", "rateBps", "phase", "step", "reused", "receive",
  // "lanesRunning", "lanesWhy", "lanesPending", "route", "checking", "httpsBeside",
  // "carriedBps", "movedSecs", "movedBytes", and the live attempt.
  DrivenJob driven;
  std::optional<bool> verified;  // none: not known
  std::optional<std::string> message;
  std::optional<std::string> details;
  uint64_t started_at = 0;                 // Unix seconds
  std::optional<uint64_t> finished_at;     // Unix seconds; none while it has not ended
  std::vector<std::filesystem::path> items;  // chosen to send, in the order chosen
  std::vector<PlannedFile> files;          // in sending order; an upload keeps the first 500
  uint64_t file_count = 0;                 // all of them counted
  uint64_t lead_bytes = 0;                 // the stream's size less all its files' sizes
  bool needs_new_link = false;
  bool resumable_here = false;
  std::optional<std::string> again;        // no key when none
  std::optional<std::string> retry_at;
  bool waiting_for_link = false;
  std::vector<FileClash> clashes;
  std::vector<std::string> same;
  std::vector<std::string> keep;
  std::vector<std::string> replace;
  std::vector<std::string> later;
  bool first_done = false;
  std::vector<std::string> not_allowed;
  bool comparing = false;
  uint8_t lanes = 0;  // 0: none set for this job
  std::string lanes_from;  // "auto", "settings", "server", "card"
  std::string blocked_by;  // "settings", "server" or empty

  // Live fields: no writer or reader touches them.
  std::optional<std::string> ticket_text;  // the compact ticket link; none for a stored job
  bool continuing = false;
  std::shared_ptr<RunHandle> run;
  std::optional<Transport> transport;  // fixed for this run; none: automatic
  std::string transport_from;          // "server", "settings" or empty (none)
  std::optional<std::string> fallback_page;
  bool restart_pending = false;

  // Sets the ticket's view and the driver's copy of its size.
  // Fails: never. Thread: the owner's (under the AppState lock for a table's job).
  void set_ticket(TicketView view);

  // One job at the reader, an object or the array form (module comment), with
  // driven.size taken from its ticket; the reader is left after it.
  // Fails: with the reader's texts, never shown: "missing field `startedAt`",
  // "duplicate field `id`", "invalid length 10, expected struct Job with 30 elements",
  // "unknown variant `Running`, expected one of `running`, ...", "invalid value: integer
  // `300`, expected u8", syntax errors. Thread: any.
  static Result<Job> read(json::Parser& p);

  bool operator==(const Job&) const = default;
};

// The job's keys in table order, for the file and the snapshot alike (the writer's
// style chosen by the caller); reading declares only the 30 read ones.
// Fails: the texts of Job::read. Thread: any.
void json_fields(json::Fields& f, Job& job);

// Appends the jobs as the pretty-printed array of transfers.json ("[]" for none).
// Fails: "path contains invalid UTF-8 characters" (a "local" or an item), `out` then as
// it was. Thread: any.
Status write_jobs_json(std::span<const Job> jobs, std::string& out);

// Writes transfers.json whole through save_store_file: nothing without a folder; a
// failure is one line on standard error, "tarlume-desktop: could not save
// transfers.json: <text>", and the old file stays. Keeps the text's buffer, about the
// file's size, for the next save. Fails: never. Thread: the caller holding the
// AppState lock, so that two saves never overlap (a lock of its own guards the buffer).
void save_transfers(const std::optional<std::filesystem::path>& config_dir, std::span<const Job> jobs);

// The job table of a transfers.json text: one array of jobs, white space only after it;
// `utf8` Valid when the whole text has passed json::valid_utf8.
// Fails: with the texts of Job::read, "invalid type: map, expected a sequence", "EOF
// while parsing a value", "trailing characters", "invalid unicode" ... Thread: any.
Result<std::vector<Job>> read_transfers_text(std::string_view text,
                                             json::TextUtf8 utf8 = json::TextUtf8::Unchecked);

// The same table from a text that has passed json::valid_utf8, read in up to `parts`
// parts at once, each on a thread of its own: the text is cut before the jobs that the
// file's own layout starts on a line of their own (",\n  {"), and where a cut is not
// between two jobs or any part does not read, the whole text is read in one. So the
// answer is always that of read_transfers_text, a failure's text included.
// Fails: as read_transfers_text. Thread: any; it starts and joins its own.
Result<std::vector<Job>> read_transfers_in_parts(std::string_view text, size_t parts);

// The job table stored in the folder, read once at start-up: empty without a folder,
// without the file, or, silently, when the file does not read whole; a file there that
// does not read is set aside as "transfers.json.unreadable" by the next save.
// Fails: never. Thread: the start-up's, before any job runs.
std::vector<Job> load_transfers(const std::optional<std::filesystem::path>& config_dir);

}  // namespace tarlume

namespace tarlume::json {

// Every read of a Job goes through Job::read, so that the driver's size follows the ticket.
template <>
struct Decode<Job> {
  static Status text(Parser& p, Job& out);
  static Status value(const Value& v, Job& out);
};

}  // namespace tarlume::json
