// Plans each worker run of a folder upload with the server: which files it already
// holds, which of them are identical, kept, replaced or still to be decided; announces
// replacements, sends a large replaced file as a transfer of its own, puts undecided
// files aside while the rest is sent, or settles the job itself (failed, paused with a
// question, done). The second run sends the files put aside that replace the server's.
//
//   runner thread: copy ─ list (no lock) ─ phase ─ clashes? ─ [defer] ─ wait arriving
//     ─ [compare: wait checking, hash] ─ sort ─ replace ─ single tickets ─ relist
//     (no lock) ─ lock: live job by id, write, save ─ unlock ─ publish ─> skip list
//
// Server answers are trusted only for the files asked about (asked_entries); a single
// ticket is opened only when it is a one-file upload to the job's own server. The lock
// is never held over a request, a listing or a hash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/server_clashes.h"
#include "engine/ticket/ticket.h"
#include "engine/tree/tree_list.h"
#include "version/server_client.h"

namespace tarlume {

inline constexpr std::string_view kLookingForFiles = "Looking for files already on the server";
// Files from this size on may go as transfers of their own (they profit from a delta).
inline constexpr uint64_t kSingleTicketMinBytes = 8ULL << 20;
// The single-file ticket request's time limit, in whole seconds.
inline constexpr uint32_t kSingleTicketLimitSeconds = 30;
// Entries of a job's "files"; "fileCount" and "leadBytes" count them all.
inline constexpr size_t kJobFilesKept = 500;

// A folder upload's first listing, kept so that leaving files out of it needs no second
// walk of the folders: what the index says of each file, in payload order.
struct UploadListing {
  std::string name;        // the payload's root name
  uint64_t index_len = 0;  // of the whole index
  uint64_t folders = 0;    // folder entries
  std::vector<PlannedFile> files;
  std::vector<uint32_t> modes;   // per file, as the index holds them
  std::vector<int64_t> mtimes;   // per file, whole Unix seconds
};

// The items listed as tree_list_paths lists them, nothing left out.
// Fails: tree_build's failures. Thread: any; walks the folders.
Result<UploadListing> list_upload(std::span<const std::filesystem::path> items);

// What list_job_files would answer for the same items without `left_out`, worked out
// from the kept listing: each left-out file's bytes and its index entry taken off.
// Fails: never. Thread: any; reads nothing from the disk.
TreeListing upload_listing_without(const UploadListing& listing, std::span<const std::string> left_out);

// The first run, or the replacing run of a job with firstDone and files put aside
// (module comment). Answers the paths the worker leaves out, or none when the job was
// settled here or is gone. Failures on the way to the server (ticket, listing, client,
// the clash request) answer an empty list: the worker sends everything.
// Fails: never. Thread: the job's runner, without the lock; blocks on the server.
std::optional<std::vector<std::string>> upload_job(AppState& state, uint64_t id, const std::string& ticket_text,
                                                   const WaitClock& clock = WaitClock::system());

// The first run's putting aside of the undecided `entries` (already those asked
// about): replacements announced, large ones sent alone when `more_listed`, "deferred"
// reported, the job's later, clashes ("ask" mode), comparing ("compare" mode) and file
// list (from `listing`, the first run's) written. Answers the skip list, or none when the job is gone.
// Fails: never. Thread: the job's runner, without the lock.
std::optional<std::vector<std::string>> defer_undecided_files(AppState& state, uint64_t id,
                                                              const std::string& ticket_text,
                                                              const ServerClient& client, const Ticket& ticket,
                                                              const Job& copy, const UploadListing& listing,
                                                              std::span<const Clash> entries, IfExists mode,
                                                              bool more_listed);

// POSTs {"lane", "path"} to the ticket's single with a 30 s limit and answers the
// issued ticket's text. Fails: "the ticket names no lane"; describe_request_error's
// Unreached; the reply's Refused (its status found with find<Refused>()) or Mismatch;
// not_understood for a reply without a text "ticket". Thread: any; blocks.
Result<std::string> ticket_request_single(const ServerClient& client, const Ticket& ticket, const std::string& path);

// Whether an issued single ticket may be opened for a job of `job_ticket`: it parses,
// uploads one file (not into a folder, not a set) and names the same host (ASCII case
// aside) and web port. Fails: never. Thread: any.
bool single_ticket_fits(std::string_view issued, const TicketView& job_ticket);

// For each path whose local file (among `items`) is a regular file of at least
// kSingleTicketMinBytes, while the server offers "delta.folder" (asked once per call):
// a single ticket, opened like a link (hooks.offer_from_link) with the file as its local
// and replace set, and made a job (offer_to_job). A 404 or 405 ends the tries; any
// other failure leaves that file in the folder upload. Answers the paths that became
// jobs. Fails: never. Thread: the job's runner, without the lock.
std::vector<std::string> request_single_ticket(AppState& state, const ServerClient& client, const Ticket& ticket,
                                               std::span<const std::filesystem::path> items,
                                               std::span<const std::string> paths);

// Tells the server the paths are to be replaced: all at once, else each alone.
// Answers the paths refused or not asked (an unreachable server refuses them all).
// Fails: never. Thread: any; blocks.
std::vector<std::string> replace_on_server(const ServerClient& client, const Ticket& ticket,
                                           std::span<const std::string> paths);

// The paths leave "replace" and "later" and join "keep" and "notAllowed" once each.
// Fails: never. Thread: any, holding the lock.
void keep_refused_files(Job& job, std::span<const std::string> paths);

// The listing of the job's items without `left_out`, for apply_job_listing.
// Fails: tree_list_paths's failures. Thread: any, best without the lock (it walks the
// folders).
Result<TreeListing> list_job_files(std::span<const std::filesystem::path> items,
                                   std::span<const std::string> left_out);

// The ticket's size (the stream's), "leadBytes", "fileCount" and the first
// kJobFilesKept "files" from a listing. Fails: never. Thread: any, holding the lock.
void apply_job_listing(Job& job, const TreeListing& listing);

// list_job_files then apply_job_listing; a listing that fails changes nothing.
// Fails: never. Thread: any, holding the lock (it walks the folders under it).
void relist_job_files(Job& job, std::span<const std::string> left_out);

// The question of a folder upload whose `clashes` (at least one) are undecided; in
// "compare" mode they are "different". Fails: never. Thread: any.
std::string upload_clash_question(std::span<const FileClash> clashes, bool compare);

// The note of a job whose replaced files all went as transfers of their own (n >= 1).
// Fails: never. Thread: any.
std::string own_transfers_note(size_t n);

// Makes upload_job, ask_server_clashes, ask_about_clashes and relist_job_files the
// hooks the runner and the settlement call; `clock` paces the waits on the server.
// Fails: never. Thread: the start-up's, before the state is shared.
void install_folder_upload_hooks(JobHooks& hooks, WaitClock clock = WaitClock::system());

}  // namespace tarlume
