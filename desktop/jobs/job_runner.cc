/*
 * Carries one started job from its first server check to its last state change, on the thread that
 * spawn_job started. run_job is the spine: a step before the worker may end the run early, and it
 * returns with the job's ending already written. The steps share the JobStart, the job record
 * found by id in AppState, and a checksum cache that the single-send check uses and a finished
 * send fills. The job inside JobStart is a snapshot, so code that changes a job looks it up again
 * under the lock.
 */
#include "desktop/jobs/job_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/thread.h"
#include "desktop/jobs/app_job_table.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_settle.h"
#include "desktop/jobs/worker_driver.h"
#include "desktop/store/checksums.h"
#include "engine/ticket/ticket.h"
#include "engine/tree/tree_list.h"

namespace tarlume {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kCannotTell =
    "cannot tell whether the files are identical. Send yours and replace it, or keep the server's?";

// What a stat of a local file gives a clash entry.
struct LocalFile {
  uint64_t bytes = 0;
  std::optional<uint64_t> modified;
};

std::optional<LocalFile> read_local_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as that file; a missing path
  // or a directory gives none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  LocalFile f;
  f.bytes = static_cast<uint64_t>(st.st_size);
  f.modified = time_from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return f;
}

IfExists read_if_exists(AppState& state) {
  const std::lock_guard lock(state.lock);
  return state.settings.if_exists;
}

// The state's remembered checksums, or a cache of this run's own.
ChecksumCache& checksum_cache(AppState& state, std::optional<ChecksumCache>& own) {
  // The returned reference may point into `own`, so the caller's optional has to outlive every use
  // of the cache.
  if (state.checksums) return *state.checksums;
  own.emplace(state.config_dir);
  return *own;
}

// Steps that round to the same percent give the same text, which refresh_job_phase does not
// publish again. With 1,000 bytes in total, 250 and 259 done both read "25%".
bool compare_phase(AppState& state, uint64_t id, std::string_view what, uint64_t done, uint64_t total) {
  std::string text = "Reading ";
  text += what;
  text += " to compare: " + std::to_string(whole_percent(done, total)) + "%";
  return refresh_job_phase(state, id, text);
}

// Step 3: answers whether the run ended here (skipped or waiting for the user).
bool single_send_settled(JobStart& start, ChecksumCache& cache) {
  AppState& state = *start.state;
  const IfExists mode = read_if_exists(state);
  if (mode == IfExists::Replace) return false;
  const Job& job = start.job;
  const std::vector<std::string>& replace = job.replace;
  if (std::find(replace.begin(), replace.end(), job.ticket.file_name) != replace.end()) return false;
  Result<Ticket> ticket = Ticket::parse(start.ticket_text);
  const std::optional<LocalFile> local = read_local_file(job.local);
  if (!ticket.ok() || !local || !state.hooks.make_server_client) return false;
  Result<ServerClient> client = state.hooks.make_server_client(state, ticket->origin());
  if (!client.ok()) return false;

  set_job_phase(state, start.id, std::string(kLookingOnServer));
  const uint64_t id = start.id;
  Result<std::optional<RemoteFile>> asked =
      mode == IfExists::Compare
          ? ticket_wait_server_file(*client, *ticket, local->bytes,
                                    [&](uint64_t d, uint64_t t) { return job_server_copy_progress(state, id, d, t); })
          : ticket_server_file(*client, *ticket, local->bytes, true);
  if (!asked.ok() || !*asked) return false;
  const RemoteFile& remote = **asked;
  // Sizes are compared first, so a file of another length is not hashed. The server's checksum
  // must be present, because a failed local hash gives an empty optional, and two empty optionals
  // would compare equal and skip the upload.
  if (remote.bytes == local->bytes && remote.checksum) {
    ChecksumHooks hooks;
    hooks.progress = [&](uint64_t d, uint64_t t) { return job_compare_progress(state, id, d, t); };
    if (checksum_local_file(cache, job.local, hooks) == remote.checksum) {
      finish_job_skipped(state, id);
      return true;
    }
  }
  // A stopped run goes on to the stop check, which settles it.
  if (!refresh_job_phase(state, id, "")) return false;
  FileClash clash;
  clash.path = job.ticket.file_name;
  clash.local_bytes = local->bytes;
  clash.local_modified = local->modified;
  clash.remote_bytes = remote.bytes;
  clash.remote_modified = remote.modified_at;
  clash.checksum_unavailable = remote.checksum_unavailable;
  pause_job_waiting(state, id, start.ticket_text, {std::move(clash)}, {},
                    server_copy_question(remote, local->bytes));
  return true;
}

// Step 2: the skip list of a folder upload, or none when the upload code ended the run.
std::optional<std::vector<std::string>> prepare_upload(JobStart& start) {
  AppState& state = *start.state;
  // An empty list and none are different answers: with an empty list the run goes on and skips
  // nothing, with none run_job returns.
  if (!state.hooks.upload_job) return std::vector<std::string>{};
  std::optional<std::vector<std::string>> skip = state.hooks.upload_job(state, start.id, start.ticket_text);
  if (!skip) return std::nullopt;
  const std::optional<Job> now = copy_job(state, start.id);
  if (now && now->comparing && state.hooks.ask_server_clashes) {
    // The question gets its own thread so that the upload does not wait for it. The closure holds
    // a shared pointer to the state and its own id, so it can outlive this run. If the thread
    // cannot start, the upload carries on.
    Result<Thread<void>> asker =
        spawn_thread("tarlume-clashes", [s = start.state, id = start.id] { s->hooks.ask_server_clashes(s, id); });
    if (asker.ok()) release_thread(std::move(asker).value());
  }
  return skip;
}

}  // namespace

std::filesystem::path held_folder_path(const Job& job) {
  return job.local / job.ticket.file_name / kHeldFolderName;
}

std::optional<uint64_t> time_from_parts(int64_t seconds, int64_t nanoseconds) {
  // The fraction is cut, not rounded: 7 seconds and 999,999,999 nanoseconds give 7, while -1
  // seconds gives none.
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= kNanosPerSecond) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

uint64_t whole_percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  // Testing against kMost / 100 first keeps the multiplication from wrapping to a small number. 2
  // of 3 gives 200 / 3 = 66, and a `done` above `total` gives more than 100.
  const uint64_t product = done > kMost / 100 ? kMost : done * 100;
  return product / total;
}

bool job_compare_progress(AppState& state, uint64_t id, uint64_t done, uint64_t total) {
  return compare_phase(state, id, "your copy", done, total);
}

bool job_server_copy_progress(AppState& state, uint64_t id, uint64_t done, uint64_t total) {
  return compare_phase(state, id, "the server's copy", done, total);
}

std::string server_copy_question(const RemoteFile& remote, uint64_t local_bytes) {
  // Different sizes prove different files without a checksum, such as 10 bytes there and 12 here.
  // With equal sizes a checksum is needed, and single_send_settled has by then compared it without
  // a match.
  if (remote.bytes && (remote.checksum || *remote.bytes != local_bytes)) {
    return "The server already has a different file with this name. Replace it, or keep the server's?";
  }
  // A reason other than the three words below, or no reason at all, gives the sentence without an
  // explanation.
  const std::string why = remote.checksum_unavailable.value_or("");
  std::string s;
  if (why == "disabled") {
    s = "This server has file comparison turned off, so Tarlume ";
  } else if (why == "unavailable") {
    s = "The server could not create a checksum for its copy, so Tarlume ";
  } else if (why == "notStored") {
    s = "The server does not have a checksum for its copy and is not set to create one, so Tarlume ";
  } else {
    s = "Tarlume ";
  }
  return s + std::string(kCannotTell);
}

std::string held_clash_message(size_t clashes) {
  if (clashes == 1) {
    return "Everything else is in the folder. It already has a different file with this name. Replace it with the "
           "new one, or keep yours?";
  }
  return "Everything else is in the folder. It already has different files with " + std::to_string(clashes) +
         " of these names. Replace them with the new ones, or keep yours?";
}

WorkerJob worker_job_of(const AppState& state, const JobStart& start, std::vector<std::string> skip) {
  WorkerJob w;
  w.ticket = start.ticket_text;
  w.local = start.job.local;
  w.items = start.job.items;
  w.skip = std::move(skip);
  w.max_rate_bps = start.max_rate_bps;
  w.lanes = start.lanes;
  w.transport = start.transport;
  w.continuing = start.continuing;
  w.carried_bps = start.job.driven.carried_bps;
  w.hold = start.hold;
  if (state.config_dir) w.lists = *state.config_dir / kChunkListsFolder;
  return w;
}

void sort_held_files(AppState& state, uint64_t id) {
  const std::optional<Job> copy = copy_job(state, id);
  // A job left Running without a run is one whose worker has settled and whose held files are
  // still unsorted. With a run attached, a newer start owns the job.
  if (!copy || copy->driven.state != JobState::Running || copy->run) return;
  const std::filesystem::path held = held_folder_path(*copy);
  std::vector<std::string> paths;
  tree_collect_files(held, "", paths);
  std::sort(paths.begin(), paths.end());
  const IfExists mode = read_if_exists(state);
  const std::filesystem::path dest = copy->local / copy->ticket.file_name;
  std::optional<ChecksumCache> own;
  ChecksumCache& cache = checksum_cache(state, own);

  std::vector<std::string> same;
  std::vector<FileClash> clashes;
  for (const std::string& path : paths) {
    const std::filesystem::path newer = held / path;
    const std::filesystem::path existing = dest / path;
    const std::optional<LocalFile> theirs = read_local_file(newer);
    const std::optional<LocalFile> ours = read_local_file(existing);
    if (mode == IfExists::Compare && theirs && ours && theirs->bytes == ours->bytes) {
      // A failed hash gives none, so `a` is tested first; otherwise two failures would pass for
      // equal files and the new one would be deleted.
      const std::optional<std::string> a = checksum_local_file(cache, newer, {});
      if (a && a == checksum_local_file(cache, existing, {})) {
        std::error_code ec;
        std::filesystem::remove(newer, ec);
        same.push_back(path);
        continue;
      }
    }
    // Here the remote side is the held file and the local side is the one already in the
    // destination. A destination file that cannot be read is entered with 0 bytes and no time.
    FileClash clash;
    clash.path = path;
    clash.local_bytes = ours ? ours->bytes : 0;
    clash.local_modified = ours ? ours->modified : std::nullopt;
    if (theirs) clash.remote_bytes = theirs->bytes;
    clashes.push_back(std::move(clash));
  }
  // A single clash keeps the held folder, because it contains the new files the user is asked
  // about. The deletion is done before the lock is taken, like the hashing.
  if (clashes.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(held, ec);
  }
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    // Cancelled, removed or started again while the files were read: not ours to write.
    if (!job || job->driven.state != JobState::Running || job->run) return;
    job->same = std::move(same);
    job->driven.phase.clear();
    if (clashes.empty()) {
      job->driven.state = JobState::Done;
      job->finished_at = state.clock.unix_secs();
    } else {
      job->driven.state = JobState::Paused;
      // The count is read before the list is moved into the job on the next line.
      job->message = held_clash_message(clashes.size());
      job->clashes = std::move(clashes);
    }
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
}

void run_job(JobStart& start) {
  AppState& state = *start.state;
  const uint64_t id = start.id;
  Result<Ticket> ticket = Ticket::parse(start.ticket_text);
  if (ticket.ok() && state.hooks.check_server_version) {
    if (std::optional<std::string> refusal = state.hooks.check_server_version(state, ticket->origin())) {
      fail_job(state, id, std::move(*refusal), std::nullopt);
      return;
    }
  }
  std::optional<ChecksumCache> own;
  ChecksumCache& cache = checksum_cache(state, own);
  std::vector<std::string> skip;
  if (start.upload) {
    std::optional<std::vector<std::string>> listed = prepare_upload(start);
    if (!listed) return;
    skip = std::move(*listed);
  } else if (start.single_send_check && single_send_settled(start, cache)) {
    return;
  }
  // A stop asked for during the steps above is settled here with its reason, since no worker will
  // run to settle it.
  if (const StopReason stop = start.run->stop_reason(); stop != kNoStop) {
    settle_job_attempt(state, id, *start.run, stop, std::nullopt, "");
    return;
  }
  const TicketView& view = start.job.ticket;
  std::optional<ChecksumStamp> stamp;
  // The stamp is read before the worker sends the file, so the checksum is stored against the file
  // as it was then. Read afterwards, it could tie the checksum to an edit made during the upload.
  if (!view.folder && view.direction != "download") stamp = read_checksum_stamp(start.job.local);

  AppJobTable table(state);
  const std::optional<std::string> blake3 =
      drive_transfer_worker(table, id, *start.run, worker_job_of(state, start, std::move(skip)));
  if (blake3 && stamp) save_checksum_entry(cache, start.job.local, *stamp, *blake3);
  // This has to follow the worker attempt, which settles the job. If the job did not stay Running
  // without a run, the call returns without touching a file.
  if (start.hold) sort_held_files(state, id);
  if (state.hooks.ask_about_clashes) state.hooks.ask_about_clashes(state, id);
}

void job_thread(JobStart& start) { run_job(start); }

}  // namespace tarlume
