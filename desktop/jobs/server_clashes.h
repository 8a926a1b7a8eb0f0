// Settles the files a folder upload put aside because the server already holds their
// names: asks the server again beside the first worker run, waits for other uploads of
// the same files and for the server's checksums, compares them with the local files,
// and at the meeting point of the runner and the clash thread either pauses the job
// with one question or starts its replacing run.
//
//   runner: settle (firstDone, no run) ───────────────┐
//   clash thread: ask ─ wait arriving ─ wait checking  ├─> ask_about_clashes:
//     ─ sort (hashes, no lock) ─ lock: job by id ─ save ┘   lock ─ meeting point and
//     ─ unlock ─ publish                                    no run? ─ question | new run
//
// Only server entries whose path is exactly one of the files asked about are used, each
// once: a server cannot make the desktop read, hash or send any other local path. The
// first caller at the meeting point installs the new run under the lock, so a second
// caller there finds a run and does nothing.
#pragma once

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
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "engine/ticket/ticket.h"
#include "receive/upload/ticket_clashes.h"
#include "version/server_client.h"

namespace tarlume {

// What sort_server_clashes made of the server's entries.
struct ClashSort {
  std::vector<std::string> same;      // the server's copy is identical
  std::vector<std::string> kept;      // in the keep list
  std::vector<std::string> replaced;  // in the replace list
  std::vector<FileClash> clashes;     // still to be decided
  std::optional<std::string> folder;  // the first path the server holds as a folder
  bool operator==(const ClashSort&) const = default;
};

// The local BLAKE3 of a path as 64 lower-case hex digits, or none.
using LocalChecksum = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Told the other upload's whole percentage (none without its total); answers whether
// to go on waiting.
using ArrivingProgress = std::function<bool(std::optional<uint64_t> percent)>;

// How long the arriving wait goes on while the other uploads' done does not move: the
// rule of ticket_wait_clashes.
inline constexpr uint64_t kArrivingStallSeconds = kClashStallSeconds;

// Whether `path` is in `list`, byte for byte. Fails: never. Thread: any.
bool path_listed(std::span<const std::string> list, std::string_view path);

// The size of a regular file (links followed); none for anything else or a failed
// status read. Fails: never. Thread: any.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// The entries whose path is one of `asked`, the first of each path only, in the
// server's order. Fails: never. Thread: any.
std::vector<Clash> asked_entries(std::vector<Clash> entries, std::span<const PlannedFile> asked);

// The clash as the page shows it: the local file (found with ticket_match_chosen among
// `items`) gives localBytes and localModified (0 and none when there is none or it
// cannot be read), the entry the remote members (none without an entry).
// Fails: never. Thread: any; one status read.
FileClash make_file_clash(std::span<const std::filesystem::path> items, const std::string& path, const Clash* entry);

// Sorts the entries in order: a folder entry only names `folder` (the first); an entry
// without a local file is dropped; the same size and a checksum that `checksum` matches
// exactly make it `same`; else `kept`, `replaced` by the lists, or a clash.
// Fails: never. Thread: any; reads the local files through `checksum`.
ClashSort sort_server_clashes(std::span<const std::filesystem::path> items, std::span<const Clash> entries,
                              std::span<const std::string> keep, std::span<const std::string> replace,
                              const LocalChecksum& checksum);

// Waits while an entry of `found` is "arriving": tells `progress` the first one's
// percentage, sleeps 1 s and asks again without checksums (a failed ask keeps the last
// answer). Answers the last answer once nothing arrives or the arriving entries' summed
// done has not moved for more than kArrivingStallSeconds whole seconds; none when
// `progress` answers false. Fails: never. Thread: any without the lock; blocks.
std::optional<std::vector<Clash>> wait_for_arriving_uploads(const ServerClient& client, const Ticket& ticket,
                                                            std::span<const PlannedFile> files,
                                                            std::vector<Clash> found, const ArrivingProgress& progress,
                                                            const WaitClock& clock = WaitClock::system());

// The clash thread's body (module comment): clears "comparing" of the job still there
// and writes what it learnt, or on any failure asks about every undecided file of
// "later" with local details only; then saves, publishes and calls ask_about_clashes.
// Fails: never. Thread: its own, without the lock.
void ask_server_clashes(AppState& state, uint64_t id, const WaitClock& clock);

// At the meeting point (firstDone, "later" not empty, running, not comparing, no run):
// pauses the job with the question about its clashes (outcome "waiting"), or installs a
// new run and starts the replacing run (continuing). Anywhere else it does nothing.
// Fails: never. Thread: any, without the lock.
void ask_about_clashes(AppState& state, uint64_t id);


// The question of ask_about_clashes for n (at least 1) clashes. Fails: never. Thread: any.
std::string meeting_question(size_t n);

}  // namespace tarlume
