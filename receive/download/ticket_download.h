// Fetches the files of a download ticket over HTTPS: several threads ask for byte
// ranges and write them at their offsets into hidden part files, a resume record beside
// each says which ranges are there, bytes an older local copy holds (a delta plan) are
// cloned or copied in first, and each file moves into place once its last range is in.
//
//   items ──prepare──> DownloadFile {place below a root, held}   (plan reuse: up to 4 copiers)
//                          │ a window of `piece` bytes at a time, its gaps the RangeJobs
//                          v
//   take() ──> `threads` copying threads ──GET /content Range──> BodyReceiver
//                 │ 1 MiB buffer per thread, pwrite into the part, opened for the job
//                 └─ per finished or cut job: fdatasync, then the record renamed in
//
// A 206 is written only when its Content-Range names exactly the range asked for;
// lengths alone never vouch for offsets. Folders below the root are made and entered
// through handles without following a link; a part file is only ever opened without
// following links, kept only when it is a plain file of ours, and found again for each
// job through its folder as the very file prepared, so a download of any number of
// files holds two descriptors per thread. Jobs are cut as threads ask for them, so
// memory does not grow with the listed sizes. A record is removed before its part file
// is created afresh or cut, and claims bytes only once they are synced to the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/rate_budget.h"
#include "base/result.h"
#include "engine/disk/held_ranges.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// Bytes one range request asks for at least and at most, and the read buffer of a
// copying thread.
inline constexpr uint64_t kDownloadPieceMin = 1'048'576;
inline constexpr uint64_t kDownloadPieceMax = 8'388'608;
inline constexpr size_t kDownloadBufferBytes = 1'048'576;
// How long a range request keeps trying while the server answers 409 or 503.
inline constexpr uint64_t kConflictWindowSeconds = 120;
inline constexpr uint64_t kBusyWindowSeconds = 900;

struct DownloadResult {
  uint64_t fetched = 0;   // bytes written from replies by this call (not resumed, not reused)
  bool complete = false;  // every file in place and the server told
  uint64_t reused = 0;    // bytes this call took from an older copy by a delta plan
  bool operator==(const DownloadResult&) const = default;
};

struct DownloadOptions {
  unsigned threads = 4;  // 0 counts as 1
  // Set by another thread to stop: the download ends with complete false, what arrived
  // recorded. May be null.
  const std::atomic<bool>* stop = nullptr;
  // Bytes present so far; from any copying thread, maybe out of order. May be empty.
  std::function<void(uint64_t)> progress;
  // The folder the targets lie in, the user's own: the folders below it are made and
  // walked through handles that never follow a link, so a link planted there (or in
  // its place) fails the download instead of leading outside. Empty: each target's own
  // folder is its root.
  std::filesystem::path root;
  WaitClock clock = WaitClock::system();
  // The job's speed limit, shared with its other routes; null: none.
  std::shared_ptr<RateBudget> budget;
};

struct PartPaths {
  std::filesystem::path part;    // "<folder>/.<name>.tarlume-part"
  std::filesystem::path resume;  // part + ".resume"
};

// The part file and resume record of a target.
// Fails: "bad file name <target>" for a path without a plain file name. Thread: any.
Result<PartPaths> part_and_resume_paths(const std::filesystem::path& target);

// One unit of work: bytes [start, end) of file `file` (its index in the prepared list).
struct RangeJob {
  size_t file = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const RangeJob&) const = default;
};

// A query value with everything but unreserved characters and "/" percent-escaped.
// Fails: never. Thread: any.
std::string query_escape(std::string_view text);

// total / (threads × 8), clamped to 1 MiB .. 8 MiB; threads 0 counts as 1.
// Fails: never. Thread: any.
uint64_t download_piece_bytes(uint64_t total, unsigned threads);

// Appends the jobs of one file of `size` bytes holding `held` (sorted, merged): the
// gaps of every window [k × piece, (k + 1) × piece) that no held range covers, so no
// job crosses a window border. Fails: never. Thread: any.
void download_jobs_for(size_t file, uint64_t size, std::span<const ByteRange> held, uint64_t piece,
                       std::vector<RangeJob>& out);

// The wait before retrying a 409 or 503: a Retry-After of plain decimal seconds
// (trimmed, a leading "+" allowed) gives min(it, 120), and 1 for 0; without a usable one
// 5 s after a 409 and 10 s after a 503. Fails: never. Thread: any.
uint64_t retry_wait_seconds(uint16_t status, const std::string* retry_after);

// Waits `seconds` in slices of at most 50 ms, telling `on_wait` (when set) true before
// and false after. True when the whole wait passed; false at once or as soon as `stop`
// is seen set. Fails: never. Thread: any.
bool ticket_pause_unless_stopped(const std::shared_ptr<const std::function<void(bool)>>& on_wait,
                                 uint64_t seconds, const std::atomic<bool>* stop, const WaitClock& clock);

// POST /done with the ticket header and no body, 30 s limit; the reply's content is
// not used. Fails: describe_request_error without a reply, else ticket_read_reply's
// failure. Thread: any.
Status ticket_report_done(const ServerClient& client, std::string_view secret);

// Prepares every item (empty ones are made at once), checks that what is still to come
// fits on the disk, fetches the missing ranges on `options.threads` threads over the
// one client, moves each file into place when it is complete and reports the download
// done when all are.
// Fails: "cannot create <folder>" (also over ELOOP or ENOTDIR for a link or a file
// where a folder below the root should be), "there is not enough space on this
// computer: <needed> needed, <free> free in <root>" (ENOSPC, before any part file is
// sized), "cannot create <part>", "cannot size <part>",
// "cannot write <target>" (preparation); describe_request_error; ticket_read_reply's
// failures (409/503 past their windows, other error statuses); "<address> did not send
// the range asked for", "<address> sent the whole file when part of it was asked for",
// "<address> sent more than was asked for", "the download from <address> broke off"
// (with the read failure when there was one); "cannot write <part>"; the system's
// reason when a resume record cannot be written; "cannot write <part>: the part file
// was replaced"; "cannot move <part> into place"; the done report's failure. Part files and records stay for the next attempt.
// Thread: any; blocks while its threads run.
Result<DownloadResult> ticket_https_download(const ServerClient& client, std::string_view secret,
                                             std::span<const DownloadItem> items, const DownloadOptions& options);

}  // namespace tarlume
