// Moves one file of a pass to or from the server on a watched thread.
#include "sync/pass/file_transfers.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "base/atomic_file.h"
#include "base/dir_handle.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "base/unique_fd.h"
#include "receive/download/ticket_download.h"
#include "sync/pass/remote_path.h"
#include "sync/pass/transfer_outcome.h"
#include "sync/pass/transfer_phase.h"
#include "sync/pass/transfer_records.h"
#include "sync/remote/sync_error.h"
#include "sync/store/synced_files.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The pause between two looks at the worker, and so roughly the longest a cancel goes unnoticed by
// the watcher.
constexpr uint64_t kPollNs = 10'000'000;
// The least time between two progress events, both while transferring and while verifying.
constexpr uint64_t kProgressNs = 100'000'000;
// Handed to `pass.guard.touched` before a download and during transfers; the check after verifying
// passes zero instead.
constexpr std::chrono::seconds kGuardInterval{30};

// Cancel ends the file as Cancelled; Change means the local file or the server's copy moved under
// the transfer, and the file is skipped.
enum class StopReason : uint8_t { Cancel, Change };

// What the worker returned and why it was asked to stop, if it was. A set `stop` does not prove
// that the work was cut short: the worker may finish before it sees the flag, so callers look at
// `result` first.
template <class T>
struct Watched {
  Result<T> result;
  std::optional<StopReason> stop;
};

// Size and whole-second mtime of a regular file, in the form plans are compared in. None stands
// for a missing name and equally for a link, a folder or a failed stat, so it equals a `planned`
// of none.
std::optional<LocalStat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Times before 1970 become 0; run_upload clamps the same way, or an untouched file would never
  // match its plan.
  return LocalStat{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec)};
}

// Opening a link with O_NOFOLLOW gives ELOOP; ENOTDIR comes when a component expected to be a
// folder is something else, a link included.
bool is_link_on_the_way(const Error& e) { return e.os_code() == ELOOP || e.os_code() == ENOTDIR; }

// A path through the held folder handle: the worker's writes by path land in that
// folder even when a link is swapped in above it later.
fs::path through_handle(int dir, const std::string& name) {
  // With handle 7 and ".a.txt.tarlume-new" this gives "/proc/self/fd/7/.a.txt.tarlume-new". The
  // path works only while the handle is open, so the handle must outlive the worker and the later
  // cleanup.
  return fs::path("/proc/self/fd") / std::to_string(dir) / name;
}

// Chooses the outcome for a file that is not as planned: Settling while it still appears to be
// written to, otherwise Stale.
ActionOutcome skipped(const SyncContext& context, const fs::path& local) {
  return is_settling(context, local) ? ActionOutcome::Settling : ActionOutcome::Stale;
}

// Runs `work` on "tarlume-sync-tx" and watches it until it ends.
template <class T, class F>
Result<Watched<T>> watch_transfer(PassState& pass, SyncContext& context, const SyncTransfer& transfer,
                                  std::string_view base, std::string_view rel_path, int local_dir,
                                  const std::string& local_name, const std::optional<LocalStat>& planned, F&& work) {
  // The work runs on its own thread while the caller's thread polls, reports progress and decides
  // about stopping. Stopping is a request: the flag is set and the loop goes on until the worker
  // ends, so nothing is still writing when this returns.
  const WaitClock& clock = context.clock;
  TL_ASSIGN(Thread<T> worker, spawn_thread("tarlume-sync-tx", ThreadStack{}, std::forward<F>(work)));
  const uint64_t started = clock.now_ns();
  uint64_t last_progress = started;
  uint64_t last_watch = started;
  // The change check runs at this pace, not at every poll, as it reads the file's state and
  // consults the guard.
  const uint64_t watch_ns = static_cast<uint64_t>(std::chrono::nanoseconds(context.write_settle_delay).count());
  std::optional<StopReason> stop;
  for (;;) {
    if (worker.finished()) break;
    clock.sleep_ns(kPollNs);
    const uint64_t now = clock.now_ns();
    if (now - last_progress >= kProgressNs) {
      last_progress = now;
      TransferInfo info;
      {
        // Copied under the lock, so building the text and calling the sink happen without holding
        // the worker up.
        const std::lock_guard lock(transfer.info->mu);
        info = transfer.info->info;
      }
      if (info.step) {
        pass.progress.step = ProgressStep{info.step->kind, info.step->done, info.step->total};
      } else {
        pass.progress.step.reset();
      }
      pass.progress.route = info.route;
      const std::string phase = transfer_phase_text(base, transfer.busy->load(), info, now);
      // Adds this file's moved bytes to the pass total for display only;
      // `pass.progress.bytes_done` itself is left as it was.
      emit_progress(pass.progress, phase, rel_path, pass.progress.bytes_done + transfer.bytes_moved->load(), now);
    }
    // The first reason stands. Progress continues while the worker winds down, but a cancel
    // arriving now no longer replaces a Change.
    if (stop) continue;
    // Tested before the change check, so when both hold in the same round the file ends as
    // cancelled.
    if (pass.cancel && pass.cancel->load()) {
      stop = StopReason::Cancel;
      transfer.stop->store(true);
    } else if (now - last_watch >= watch_ns) {
      // Set before the check runs, so the next one is due a full interval after this one began.
      last_watch = now;
      if (stat_at(local_dir, local_name) != planned ||
          (pass.remote != nullptr &&
           pass.guard.touched(*pass.remote, pass.folder, pass.server.device_id, rel_path, kGuardInterval, now))) {
        stop = StopReason::Change;
        transfer.stop->store(true);
      }
    }
  }
  // Joined on this thread only after the worker reported its end, which also makes its result
  // available here.
  Result<T> joined = worker.join();
  if (!joined.ok() && !joined.error().template holds<SyncError>()) {
    // A worker that threw (or failed outside the remote's kinds) is a failure of the file.
    joined = sync_error(SyncErrorKind::Other, joined.error().text());
  }
  return Watched<T>{std::move(joined), stop};
}

}  // namespace

// "/d/report.pdf" gives "/d/.report.pdf.tarlume-new". run_download builds the same name by hand
// for its handle-based path, so the two patterns must change together.
fs::path download_temp_path(const fs::path& destination) {
  return destination.parent_path() / ("." + destination.filename().string() + ".tarlume-new");
}

// Removes the temporary, its part file and its resume record. Errors are dropped, so it can be
// called when some or all of them are gone, as after a successful placing, where the temporary has
// already been renamed.
void remove_download_leftovers(const fs::path& temp) {
  std::error_code ec;
  fs::remove(temp, ec);
  if (Result<PartPaths> parts = part_and_resume_paths(temp); parts.ok()) {
    fs::remove(parts->part, ec);
    fs::remove(parts->resume, ec);
  }
}

// Hex digits carry the same value in either case, and the digest made here is lower case while the
// server's may not be.
bool is_same_hash(std::string_view a, std::string_view b) { return equals_ascii_nocase(a, b); }

// Builds one progress event from the pass state, stores it in the context and hands it to the
// sink. The speed is resampled at most once a second and reused in between, which keeps the figure
// from jumping at every event.
void emit_progress(ProgressState& state, std::string_view phase, std::string_view path, uint64_t bytes_done,
                   uint64_t now_ns) {
  // The first test guards the subtraction: a sample time ahead of `now_ns` would wrap to an
  // enormous interval.
  if (now_ns >= state.speed_sample_ns && now_ns - state.speed_sample_ns >= 1'000'000'000) {
    const double secs = static_cast<double>(now_ns - state.speed_sample_ns) / 1e9;
    // The count can fall below the last sample; that counts as nothing moved instead of wrapping.
    const uint64_t moved = bytes_done > state.speed_sample_bytes ? bytes_done - state.speed_sample_bytes : 0;
    const double speed = static_cast<double>(moved) / secs;
    // Casting a double beyond the 64-bit range is undefined, so speeds from 1.8e19 up, just under
    // 2^64, become the maximum. Ordinary case: 5,000,000 bytes in 2 s give 2,500,000 per second.
    state.speed = speed >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(speed);
    state.speed_sample_ns = now_ns;
    state.speed_sample_bytes = bytes_done;
  }
  SyncProgress p;
  p.phase = std::string(phase);
  p.active_file = std::string(path);
  p.files_total = state.files_total;
  p.files_done = state.files_done;
  p.bytes_total = state.bytes_total;
  p.bytes_done = bytes_done;
  p.speed_bps = state.speed;
  // Whole seconds, rounded down: 9,000,000 bytes left at 2,500,000 per second show 3. A speed of 0
  // gives no estimate, which also avoids dividing by it.
  if (state.speed != 0) p.eta_secs = (state.bytes_total > bytes_done ? state.bytes_total - bytes_done : 0) / state.speed;
  p.cancellable = true;
  p.direction = state.direction;
  p.step = state.step;
  p.route = state.route;
  if (state.context != nullptr) state.context->store_progress(state.server_id, state.folder_id, p);
  if (state.sink) state.sink(p);
}

namespace {

// Takes the path separately, because the transfer needs the joined server path and not the one
// relative to the synced folder.
ServerFileEntry server_entry(const RemoteEntry& e, std::string server_path) {
  ServerFileEntry s;
  s.path = std::move(server_path);
  s.kind = "file";
  s.size = e.size;
  s.modified_unix = e.modified_unix;
  s.version = e.version;
  s.blake3 = e.blake3;
  return s;
}

int64_t unix_now(const SyncContext& context) { return static_cast<int64_t>(context.clock.unix_secs()); }

// Clears the step and route left by the previous file and emits at once, so the new file shows
// before the first timed event.
void begin_transfer(PassState& pass, const SyncContext& context, std::string_view direction, std::string_view base,
                    std::string_view rel_path) {
  pass.progress.direction = std::string(direction);
  pass.progress.step.reset();
  pass.progress.route.reset();
  emit_progress(pass.progress, base, rel_path, pass.progress.bytes_done, context.clock.now_ns());
}

// A failure of the placing, after the temporary files are removed: Stale for a taken
// name or a link on the way, else the path's problem.
Result<ActionOutcome> placing_failed(PassState& pass, const SyncContext& context, std::string_view rel_path,
                                     const fs::path& temp, const Error& e) {
  // Runs for every placing error, so neither outcome below leaves a received copy behind.
  remove_download_leftovers(temp);
  if (e.os_code() == EEXIST || is_link_on_the_way(e)) return ActionOutcome::Stale;
  return record_local_failure(pass, rel_path, kCouldNotReceive, e, unix_now(context));
}

// The received file's BLAKE3 in lower-case hex, or none when the pass was cancelled.
Result<std::optional<std::string>> verify_received(PassState& pass, const SyncContext& context, int dir,
                                                   const std::string& temp_name, std::string_view rel_path,
                                                   uint64_t total) {
  // Reads the temporary back by name under the held folder handle, so the digest covers the file
  // as stored, and a link in its place fails the open.
  const int fd = ::openat(dir, temp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os().context("opening the received file of " + std::string(rel_path));
  const UniqueFd file(fd);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<uint8_t> buf(kVerifyChunk);
  uint64_t done = 0;
  uint64_t last_emit = context.clock.now_ns();
  for (;;) {
    // Short reads are gathered until the buffer is full, so a buffer that stays partly filled can
    // only mean the end of the file.
    size_t filled = 0;
    while (filled < buf.size()) {
      const ssize_t n = ::read(file.get(), buf.data() + filled, buf.size() - filled);
      // A signal interrupted the read before any data came; it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::last_os().context("reading the received file of " + std::string(rel_path));
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    blake3_hasher_update(&hasher, buf.data(), filled);
    done += filled;
    // Looked at once per buffer. The empty result tells the caller of the cancel, while read
    // errors travel as an Error.
    if (pass.cancel && pass.cancel->load()) return std::optional<std::string>();
    const uint64_t now = context.clock.now_ns();
    if (now - last_emit >= kProgressNs) {
      last_emit = now;
      pass.progress.step = ProgressStep{"verify", done, total};
      emit_progress(pass.progress, "Verifying", rel_path, pass.progress.bytes_done + total, now);
    }
    // A file whose length is an exact multiple of the buffer takes one more round, which reads 0
    // bytes, adds nothing to the hash and ends here.
    if (filled < buf.size()) break;
  }
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * BLAKE3_OUT_LEN);
  // High four bits first: the byte 0xA7 becomes 'a' then '7', so 32 bytes make 64 characters.
  for (const uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return std::optional<std::string>(std::move(hex));
}

}  // namespace

// Receives into a hidden temporary beside the destination, verifies it there, and only then
// touches the destination name. `planned` is the local state the plan saw, none for no file; it is
// compared before, during and after the transfer, and a mismatch ends in Settling or Stale. With
// `copy_name` the old file is kept under that name instead of being replaced.
Result<ActionOutcome> run_download(PassState& pass, SyncContext& context, std::string_view rel_path,
                                   const std::optional<LocalStat>& planned, const RemoteEntry& server,
                                   const std::optional<std::string>& copy_name) {
  const fs::path rel(std::string{rel_path});
  const fs::path dest = pass.local_root / rel;
  const std::string name = rel.filename().string();
  // 1-2: the destination as planned, and no change by another device.
  if (local_file_stat(dest) != planned ||
      (copy_name && planned && mtime_is_settling(planned->mtime, context.settle_time, unix_now(context)))) {
    // A conflict copy has the extra condition that the file's mtime has settled, so a file still
    // being written is not moved aside.
    return skipped(context, dest);
  }
  if (pass.remote != nullptr && pass.guard.touched(*pass.remote, pass.folder, pass.server.device_id, rel_path,
                                                   kGuardInterval, context.clock.now_ns())) {
    return ActionOutcome::Stale;
  }
  // 3: the folders, one component at a time below the root.
  Result<TreeRoot> root = open_chosen_dir(pass.local_root);
  if (!root.ok()) return record_local_failure(pass, rel_path, kCouldNotReceive, root.error(), unix_now(context));
  Result<UniqueFd> parent = make_dirs_below(root->handle.get(), rel.parent_path());
  if (!parent.ok()) {
    // A link or a non-folder on the path means the tree is no longer as planned, so the file is
    // passed over without a problem row.
    if (is_link_on_the_way(parent.error())) return ActionOutcome::Stale;
    return record_local_failure(pass, rel_path, kCouldNotReceive, parent.error(), unix_now(context));
  }
  // `parent` owns this handle and lives to the end of the function, which the /proc path, the
  // renames and the cleanup all rely on.
  const int dir = parent->get();
  // 4-5: the transfer on its thread, into the temporary beside the destination.
  const SyncTransfer transfer = new_sync_transfer(pass.download_limit_bps, context.clock);
  begin_transfer(pass, context, "receive", "Downloading", rel_path);
  // Being in the destination's own folder, the temporary can be put in place by a rename, without
  // copying data.
  const std::string temp_name = "." + name + ".tarlume-new";
  const fs::path temp = through_handle(dir, temp_name);
  const std::string server_path = join_remote_path(pass.folder.remote_path, rel_path);
  const ServerFileEntry entry = server_entry(server, server_path);
  const SyncRemote* remote = pass.remote;
  const std::string root_id = pass.folder.root_id;
  // The worker gets its own copies of the strings, the entry and the transfer, while `remote`
  // stays a borrowed pointer that must outlive the thread.
  TL_ASSIGN(Watched<bool> watched,
            watch_transfer<bool>(pass, context, transfer, "Downloading", rel_path, dir, name, planned,
                                 [remote, root_id, server_path, entry, temp, transfer] {
                                   return remote->download_file(root_id, server_path, entry, temp, transfer);
                                 }));
  pass.progress.step.reset();
  pass.progress.route.reset();
  // 6-7: a failure or a stop.
  if (!watched.result.ok()) {
    // A cancel wins over whatever error the stopped worker returned, so stopping a pass is not
    // recorded as a problem. The temporary files are left in place here.
    if (watched.stop == StopReason::Cancel) return ActionOutcome::Cancelled;
    TL_ASSIGN(const ActionOutcome outcome, handle_transfer_error(pass, context, rel_path, planned,
                                                                 watched.result.error(), TransferDirection::Receive));
    // Partial data for a file that is no longer as planned is of no use; for other outcomes this
    // code leaves it in place.
    if (outcome == ActionOutcome::Stale || outcome == ActionOutcome::Settling) remove_download_leftovers(temp);
    return outcome;
  }
  // False without a cancel is treated as a change seen during the transfer: the partial data goes
  // and the file is skipped.
  if (!*watched.result) {
    if (watched.stop == StopReason::Cancel) return ActionOutcome::Cancelled;
    remove_download_leftovers(temp);
    return skipped(context, dest);
  }
  // 8: verified before anything is moved.
  pass.progress.step = ProgressStep{"verify", 0, server.size};
  // The pass total does not include this file yet, so its full size is added while it is verified.
  emit_progress(pass.progress, "Verifying", rel_path, pass.progress.bytes_done + server.size, context.clock.now_ns());
  TL_ASSIGN(const std::optional<std::string> digest,
            verify_received(pass, context, dir, temp_name, rel_path, server.size));
  pass.progress.step.reset();
  if (!digest) {
    remove_download_leftovers(temp);
    return ActionOutcome::Cancelled;
  }
  // With a server checksum the content itself decides. Without one the digest has nothing to be
  // compared with, so the file is accepted only if the guard reports no change by another device,
  // asked with a zero interval.
  const bool matches = server.blake3 ? is_same_hash(*server.blake3, *digest)
                                     : !(pass.remote != nullptr &&
                                         pass.guard.touched(*pass.remote, pass.folder, pass.server.device_id, rel_path,
                                                            std::chrono::nanoseconds{0}, context.clock.now_ns()));
  if (!matches) {
    remove_download_leftovers(temp);
    return ActionOutcome::Stale;
  }
  // 9: the destination once more.
  if (stat_at(dir, name) != planned) {
    // Transfer and hashing take time, and a local edit made meanwhile would otherwise be replaced
    // by the received file.
    remove_download_leftovers(temp);
    return skipped(context, dest);
  }
  // 10-11: the old copy aside under a free name, then the new file in place.
  if (copy_name) {
    struct stat st {};
    // If nothing stands at the destination there is nothing to keep, and the new file goes
    // straight in.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const fs::path copy_rel(*copy_name);
      // Opened below the root again, because the copy's name may lie in another folder than the
      // file. That folder is not created here.
      Result<UniqueFd> copy_dir = open_dir_below(root->handle.get(), copy_rel.parent_path());
      if (!copy_dir.ok()) return placing_failed(pass, context, rel_path, temp, copy_dir.error());
      // Refuses to replace, so an existing file under the copy's name is kept; EEXIST then ends as
      // Stale in placing_failed.
      if (Status aside = rename_no_replace(dir, name.c_str(), copy_dir->get(), copy_rel.filename().c_str());
          !aside.ok()) {
        return placing_failed(pass, context, rel_path, temp, aside.error());
      }
    }
  }
  // Without a copy the planned file is replaced; with one, nothing may stand there now.
  Status placed = copy_name ? rename_no_replace(dir, temp_name.c_str(), dir, name.c_str())
                            : place_file_at(dir, temp_name.c_str(), dir, name.c_str());
  if (!placed.ok()) return placing_failed(pass, context, rel_path, temp, placed.error());
  remove_download_leftovers(temp);  // the part file and resume record, if any stayed
  // 12-13: the row, then the records.
  const std::optional<LocalStat> got = stat_at(dir, name);
  const uint64_t size = got ? got->size : server.size;
  const int64_t now = unix_now(context);
  SyncedFileRow row = new_synced_row(pass.folder.id, std::string(rel_path), false, now);
  row.size = static_cast<int64_t>(size);
  row.local_mtime = got ? got->mtime : 0;
  // This version and the digest below are what verify_folder_checksums later relies on: the
  // version to see that the server's copy was not edited, the digest to tell which side is
  // damaged.
  row.remote_version = server.version;
  row.blake3 = *digest;
  // Saved only after the rename, so a failure before this point leaves the row of the previous
  // sync as it was.
  TL_TRY(save_synced_file(*pass.db, row));
  TL_TRY(record_transfer_done(pass, rel_path, server_path, "received", size, *digest, now));
  if (copy_name) TL_TRY(record_conflict_copy(pass, rel_path, *copy_name, size, now));
  return ActionOutcome::Done;
}

// Sends one file from a descriptor opened and checked once, so the content read stays that of the
// planned file even if the name is replaced meanwhile. `planned` is required here, since an upload
// needs an existing source. The condition is handed to the remote unchanged.
Result<ActionOutcome> run_upload(PassState& pass, SyncContext& context, std::string_view rel_path,
                                 const UploadCondition& condition, const LocalStat& planned) {
  const fs::path rel(std::string{rel_path});
  const fs::path src = pass.local_root / rel;
  const std::string name = rel.filename().string();
  begin_transfer(pass, context, "send", "Uploading", rel_path);
  // The source opened below the root without entering a link, and checked as planned.
  Result<TreeRoot> root = open_chosen_dir(pass.local_root);
  if (!root.ok()) return record_local_failure(pass, rel_path, kCouldNotSend, root.error(), unix_now(context));
  Result<UniqueFd> parent = open_dir_below(root->handle.get(), rel.parent_path());
  // Folders are only opened, never created: a missing one means the source is gone, which is Stale
  // and not a problem.
  if (!parent.ok()) return ActionOutcome::Stale;
  const int dir = parent->get();
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const Error e = Error::last_os();
    // Missing permission will not pass by planning again, so it is recorded for the path; a
    // missing file or a link in its place is just Stale.
    if (e.os_code() == EACCES || e.os_code() == EPERM) {
      return record_local_failure(pass, rel_path, kCouldNotSend, e, unix_now(context));
    }
    return ActionOutcome::Stale;
  }
  // Shared ownership keeps the descriptor open for as long as the worker's copy of the transfer
  // exists, and closes it on every early return.
  auto source = std::make_shared<const UniqueFd>(fd);
  struct stat st {};
  // Tested on the descriptor, so type, size and mtime belong to the very file that will be sent,
  // not to whatever the name points at by then.
  if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      LocalStat{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec} != planned) {
    return ActionOutcome::Stale;
  }
  SyncTransfer transfer = new_sync_transfer(pass.upload_limit_bps, context.clock);
  // Must be set before the lambda below copies `transfer`, or the worker would run without a
  // source.
  transfer.source = source;
  const std::string server_path = join_remote_path(pass.folder.remote_path, rel_path);
  const SyncRemote* remote = pass.remote;
  const std::string root_id = pass.folder.root_id;
  const std::optional<LocalStat> planned_opt = planned;
  TL_ASSIGN(Watched<std::optional<std::string>> watched,
            (watch_transfer<std::optional<std::string>>(
                pass, context, transfer, "Uploading", rel_path, dir, name, planned_opt,
                [remote, root_id, server_path, condition, src, transfer] {
                  return remote->upload_file(root_id, server_path, condition, src, transfer);
                })));
  pass.progress.step.reset();
  pass.progress.route.reset();
  if (!watched.result.ok()) {
    // Checked before the error is handled, so a cancelled upload leaves no problem row.
    if (watched.stop == StopReason::Cancel) return ActionOutcome::Cancelled;
    return handle_transfer_error(pass, context, rel_path, planned_opt, watched.result.error(), TransferDirection::Send);
  }
  // No checksum means the upload was stopped; without a cancel the file counts as changed and is
  // skipped.
  if (!*watched.result) {
    if (watched.stop == StopReason::Cancel) return ActionOutcome::Cancelled;
    return skipped(context, src);
  }
  const std::string& sum = **watched.result;
  const int64_t now = unix_now(context);
  SyncedFileRow row = new_synced_row(pass.folder.id, std::string(rel_path), false, now);
  // The planned size and mtime are stored, not fresh ones: they describe the content that was
  // sent. A local edit made since then that alters either one differs from the row and is not
  // mistaken for synced.
  row.size = static_cast<int64_t>(planned.size);
  row.local_mtime = planned.mtime;
  // The checksum the remote returned, kept as the reference for later comparisons.
  row.blake3 = sum;
  TL_TRY(save_synced_file(*pass.db, row));
  TL_TRY(record_transfer_done(pass, rel_path, server_path, "sent", planned.size, sum, now));
  return ActionOutcome::Done;
}

}  // namespace tarlume
