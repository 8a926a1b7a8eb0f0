/*
 * Works out what becomes of the files a job has in `later`. ask_server_clashes takes a copy of the
 * job, lets find_out_clashes do the slow network and hashing work on it without holding the state
 * lock, then locks, finds the job again by id and merges the result into its lists. If nothing
 * could be found out, it puts the undecided files to the user with local details only. Either way
 * it saves, publishes and ends in ask_about_clashes, which pauses the job with a question or
 * starts another run.
 */
#include "desktop/jobs/server_clashes.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/store/checksums.h"
#include "receive/files/ticket_listing.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

// The clash thread's callbacks: the job is still there, running or paused, and no stop
// was asked of its run.
bool clash_job_goes_on(AppState& state, uint64_t id) {
  // Takes the state lock on each call, so the waits that use it must run without that lock. A job
  // with no run still goes on, because its first run may have settled while the clash thread is
  // asking.
  const std::lock_guard lock(state.lock);
  const Job* job = find_job(state, id);
  if (!job) return false;
  if (job->driven.state != JobState::Running && job->driven.state != JobState::Paused) return false;
  return !job->run || job->run->stop_reason() == kNoStop;
}

// Adds up the bytes done over the entries still arriving, so that movement in a single upload
// counts as movement for the whole wait. Two uploads at 300 and 200 bytes give 500; entries that
// are not arriving add nothing.
uint64_t arriving_done(std::span<const Clash> found) {
  uint64_t done = 0;
  for (const Clash& c : found) {
    if (c.arriving) done += c.arriving->done;
  }
  return done;
}

// What the clash thread learnt, for the final update.
struct ClashFindings {
  ClashSort sort;
  std::vector<std::string> gone;  // asked about, no longer reported: to be replaced
  std::vector<FileClash> unread;  // could not be asked about: undecided
};

// Reads only the job's copy, which may be out of date by the time it returns; the caller checks
// the result against the live job. None means that no part of the work is used: a missing or
// unparsable ticket, no client, a failed ask or a stop all end here, and the caller then builds
// its fallback.
std::optional<ClashFindings> find_out_clashes(AppState& state, uint64_t id, const Job& copy, const WaitClock& clock) {
  if (!copy.ticket_text || !state.hooks.make_server_client) return std::nullopt;
  Result<Ticket> ticket = Ticket::parse(*copy.ticket_text);
  if (!ticket.ok()) return std::nullopt;
  Result<ServerClient> client = state.hooks.make_server_client(state, ticket->origin());
  if (!client.ok()) return std::nullopt;

  ClashFindings out;
  std::vector<PlannedFile> files;
  for (const std::string& path : copy.later) {
    const std::optional<fs::path> local = ticket_match_chosen(copy.items, path);
    const std::optional<uint64_t> size = local ? regular_file_size(*local) : std::nullopt;
    // Only a path that still leads to a regular local file can be asked about, since the request
    // carries its size. One already in the keep or replace list needs no question and is left out
    // of both lists here.
    if (size) {
      files.push_back(PlannedFile{path, *size});
    } else if (!path_listed(copy.keep, path) && !path_listed(copy.replace, path)) {
      // Nobody compared it: it is asked about rather than replaced unseen.
      out.unread.push_back(make_file_clash(copy.items, path, nullptr));
    }
  }
  const auto goes_on = [&state, id] { return clash_job_goes_on(state, id); };
  Result<std::vector<Clash>> first = ticket_find_clashes(*client, *ticket, files, false);
  if (!first.ok()) return std::nullopt;
  // Other uploads must settle before the checksum wait. The answer is used only to tell a finished
  // wait from one that was called off; the entries to sort come from the next ask.
  std::optional<std::vector<Clash>> arrived = wait_for_arriving_uploads(
      *client, *ticket, files, asked_entries(std::move(first).value(), files),
      [&](std::optional<uint64_t>) { return goes_on(); }, clock);
  if (!arrived) return std::nullopt;
  Result<std::vector<Clash>> checked =
      ticket_wait_clashes(*client, *ticket, files, [&](uint64_t, uint64_t) { return goes_on(); }, clock);
  if (!checked.ok()) return std::nullopt;
  const std::vector<Clash> entries = asked_entries(std::move(checked).value(), files);

  std::optional<ChecksumCache> own;
  // Uses the application's cache when there is one, else a private one that `own` keeps alive
  // until the function returns, as the checksum callback holds a reference to it.
  ChecksumCache& cache = state.checksums ? *state.checksums : own.emplace(state.config_dir);
  ChecksumHooks hooks;
  hooks.progress = [&](uint64_t, uint64_t) { return goes_on(); };
  out.sort = sort_server_clashes(copy.items, entries, copy.keep, copy.replace,
                                 [&](const fs::path& p) { return checksum_local_file(cache, p, hooks); });
  // The views point into `entries`, which is const and outlives the set.
  std::unordered_set<std::string_view> named;
  for (const Clash& c : entries) named.insert(c.path);
  for (const PlannedFile& f : files) {
    // A file that was asked about but is no longer named has lost its clash. With a, b and c asked
    // about, a still named and b in the keep list, only c goes into `gone`.
    if (named.count(f.path) || path_listed(copy.keep, f.path) || path_listed(copy.replace, f.path)) continue;
    out.gone.push_back(f.path);
  }
  return out;
}

}  // namespace

bool path_listed(std::span<const std::string> list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

std::optional<uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Moves the kept entries to the front of the same vector and cuts off the rest. With a and b asked
// about, the entries a, x, a, b give a, b: x was not asked about, and the second a finds its path
// already erased from the set.
std::vector<Clash> asked_entries(std::vector<Clash> entries, std::span<const PlannedFile> asked) {
  std::unordered_set<std::string_view> open;
  open.reserve(asked.size());
  for (const PlannedFile& f : asked) open.insert(f.path);
  size_t kept = 0;
  for (Clash& c : entries) {
    const auto at = open.find(c.path);
    if (at == open.end()) continue;
    open.erase(at);  // the view points into `asked`, which outlives the erase
    // Skips the move while nothing has been dropped yet, since source and target are then the same
    // element.
    if (&entries[kept] != &c) entries[kept] = std::move(c);
    ++kept;
  }
  entries.resize(kept);
  return entries;
}

FileClash make_file_clash(std::span<const fs::path> items, const std::string& path, const Clash* entry) {
  FileClash clash;
  clash.path = path;
  if (const std::optional<fs::path> local = ticket_match_chosen(items, path)) {
    struct stat st {};
    // Takes size and time from whatever the path leads to, without the regular-file test of
    // regular_file_size. When the read fails, the local members keep their defaults.
    if (::stat(local->c_str(), &st) == 0) {
      clash.local_bytes = static_cast<uint64_t>(st.st_size);
      clash.local_modified = time_from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  }
  if (entry) {
    clash.remote_bytes = entry->bytes;
    clash.remote_modified = entry->modified_at;
    clash.checksum_unavailable = entry->checksum_unavailable;
  }
  return clash;
}

ClashSort sort_server_clashes(std::span<const fs::path> items, std::span<const Clash> entries,
                              std::span<const std::string> keep, std::span<const std::string> replace,
                              const LocalChecksum& checksum) {
  ClashSort out;
  for (const Clash& entry : entries) {
    if (entry.folder) {
      if (!out.folder) out.folder = entry.path;
      continue;
    }
    const std::optional<fs::path> local = ticket_match_chosen(items, entry.path);
    if (!local) continue;
    // A file that cannot be read as a regular one counts as 0 bytes here, so the entry is still
    // sorted rather than dropped.
    const uint64_t size = regular_file_size(*local).value_or(0);
    // The size is compared first because hashing reads the whole file: a local file of 100 bytes
    // against an entry of 90 is never hashed. Without a checksum from the server, equal sizes
    // alone do not make the files the same.
    if (entry.bytes == size && entry.checksum && checksum) {
      const std::optional<std::string> mine = checksum(*local);
      // Proven equality comes before both lists, so an identical file lands in `same` even if the
      // user chose to keep or replace it. A checksum that could not be computed falls through to
      // the lists.
      if (mine && *mine == *entry.checksum) {
        out.same.push_back(entry.path);
        continue;
      }
    }
    // The keep list is looked at first, so a path in both lists counts as kept.
    if (path_listed(keep, entry.path)) {
      out.kept.push_back(entry.path);
    } else if (path_listed(replace, entry.path)) {
      out.replaced.push_back(entry.path);
    } else {
      out.clashes.push_back(make_file_clash(items, entry.path, &entry));
    }
  }
  return out;
}

std::optional<std::vector<Clash>> wait_for_arriving_uploads(const ServerClient& client, const Ticket& ticket,
                                                            std::span<const PlannedFile> files,
                                                            std::vector<Clash> found, const ArrivingProgress& progress,
                                                            const WaitClock& clock) {
  uint64_t moved_at = clock.now_ns();
  uint64_t last_done = arriving_done(found);
  while (true) {
    const auto first = std::find_if(found.begin(), found.end(), [](const Clash& c) { return c.arriving; });
    if (first == found.end()) return found;
    std::optional<uint64_t> percent;
    // The percentage needs a total that is known and not zero; otherwise `progress` is told none.
    if (first->arriving->total && *first->arriving->total != 0) {
      percent = whole_percent(first->arriving->done, *first->arriving->total);
    }
    if (!progress(percent)) return std::nullopt;
    const uint64_t now = clock.now_ns();
    const uint64_t done = arriving_done(found);
    // Any change of the sum restarts the stall clock, a fall included, as when one of several
    // uploads finishes and leaves the sum. The limit itself must be exceeded: exactly
    // kArrivingStallSeconds whole seconds without movement still waits one more round.
    if (done != last_done) {
      last_done = done;
      moved_at = now;
    }
    // A server that reports "arriving" forever must not hold the job for ever.
    if ((now > moved_at ? (now - moved_at) / 1'000'000'000 : 0) > kArrivingStallSeconds) return found;
    clock.sleep_ns(kClashPauseNs);
    Result<std::vector<Clash>> again = ticket_find_clashes(client, ticket, files, false);
    // A failed ask leaves `found` and so its sum unchanged, which lets repeated failures run into
    // the stall limit instead of looping without end.
    if (again.ok()) found = asked_entries(std::move(again).value(), files);
  }
}

void ask_server_clashes(AppState& state, uint64_t id, const WaitClock& clock) {
  const std::optional<Job> copy = copy_job(state, id);
  std::optional<ClashFindings> found;
  if (copy) found = find_out_clashes(state, id, *copy, clock);
  // Built before the lock is taken, because each clash needs a status read of the local file.
  std::vector<FileClash> fallback;
  if (!found && copy) {
    for (const std::string& path : copy->later) {
      if (path_listed(copy->keep, path) || path_listed(copy->replace, path)) continue;
      fallback.push_back(make_file_clash(copy->items, path, nullptr));
    }
  }
  {
    const std::lock_guard lock(state.lock);
    // The job is looked up anew, as it may have been removed during the long wait; nothing is
    // written or published then.
    Job* job = find_job(state, id);
    if (!job) return;
    job->comparing = false;
    // A job cancelled or ended meanwhile keeps no question.
    const bool live = job->driven.state == JobState::Running || job->driven.state == JobState::Paused;
    if (live && found) {
      const std::vector<std::string>& same = found->sort.same;
      // Files proved identical need no further run: they move from `later` to `same`. If `later`
      // held a and b and both are identical, it ends up empty, which the check for a finished job
      // below depends on.
      std::erase_if(job->later, [&](const std::string& p) { return path_listed(same, p); });
      job->same.insert(job->same.end(), same.begin(), same.end());
      for (std::string& p : found->gone) {
        // Tested against the live list, which may have gained the path since the copy was made.
        if (!path_listed(job->replace, p)) job->replace.push_back(std::move(p));
      }
      job->clashes = std::move(found->sort.clashes);
      // Files that could not be asked about join the same question, after those the server
      // reported.
      for (FileClash& c : found->unread) job->clashes.push_back(std::move(c));
      if (job->first_done && job->later.empty() && job->driven.state == JobState::Running && !job->run) {
        // The rest arrived before every file put aside proved identical: no run is
        // left to end the job, and the meeting point only takes jobs with files aside.
        relist_job_files(*job, {});
        job->driven.done = job->ticket.size;
        job->driven.phase.clear();
        job->driven.state = JobState::Done;
        job->finished_at = clock.unix_secs();
      }
    } else if (live) {
      // The live job's own lists decide, as they may have changed since the copy.
      std::erase_if(fallback, [&](const FileClash& c) {
        return !path_listed(job->later, c.path) || path_listed(job->keep, c.path) || path_listed(job->replace, c.path);
      });
      job->clashes = std::move(fallback);
    }
    // Saved under the lock, so the stored records match the lists just written.
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
  // Called after the block has released the lock, since ask_about_clashes takes it again.
  ask_about_clashes(state, id);
}

void report_job_outcome(const AppState& state, const std::string& ticket_text, std::string_view word,
                        uint64_t bytes) {
  // An installed hook takes the place of the direct post to the ticket's server.
  if (state.hooks.post_outcome) {
    state.hooks.post_outcome(ticket_text, word, bytes);
  } else {
    ticket_post_outcome(ticket_text, word, bytes);
  }
}

std::string meeting_question(size_t n) {
  if (n == 1) {
    return "Everything else is on the server. It already has a different file with this name. Replace it, or keep "
           "the server's?";
  }
  return "Everything else is on the server. It already has different files with " + std::to_string(n) +
         " of these names. Replace them, or keep the server's?";
}

void ask_about_clashes(AppState& state, uint64_t id) {
  std::shared_ptr<RunHandle> run;
  std::optional<std::string> waiting_ticket;
  uint64_t rate = 0;
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    // A job with a run was already taken on by the other caller at the meeting point.
    if (!job || !job->first_done || job->later.empty() || job->driven.state != JobState::Running ||
        job->comparing || job->run) {
      return;
    }
    // The clashes left decide which way the job goes: one or more pause it with a question, none
    // lets the rest go on in a new run.
    const size_t n = job->clashes.size();
    if (n > 0) {
      job->driven.phase.clear();
      job->driven.state = JobState::Paused;
      job->message = meeting_question(n);
      // The ticket text and the rate are copied out under the lock, so that posting and spawning
      // can happen after it is released.
      waiting_ticket = job->ticket_text;
      save_transfers(state.config_dir, state.jobs);
    } else {
      job->run = std::make_shared<RunHandle>();
      run = job->run;
      rate = max_rate_bps(state.settings);
    }
  }
  if (run) {
    spawn_job(state, id, std::move(run), rate, true);
    return;
  }
  if (waiting_ticket) report_job_outcome(state, *waiting_ticket, "waiting", 0);
  publish_jobs(state);
}

}  // namespace tarlume
