/*
 * Carries out what the user asks of transfer jobs by editing them in AppState and then telling the
 * worker, the server or the desktop. A job is found by id under the lock, and what is needed later
 * is copied out first, because the job may be gone once the lock is released. For pause, cancel
 * and a lane change, a job with a live run only gets a stop order, and the settlement of its
 * attempt writes the new state; without a run the job is changed directly. Resume and the switch
 * to automatic both end in resume_or_reopen_job.
 */
#include "desktop/app/job_commands.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/dir_handle.h"
#include "base/path_text.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "desktop/app/app_commands.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/jobs/partial_files.h"
#include "desktop/jobs/server_clashes.h"
#include "desktop/jobs/ticket_notices.h"
#include "engine/tree/tree_commit.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A run to stop once the lock is gone.
struct StopOrder {
  // Shared ownership keeps the handle alive after the lock is released, even if the job lets go of
  // its own. Null means there is nothing to stop, which cmd_change_lanes tests for.
  std::shared_ptr<RunHandle> run;
  std::optional<std::string> ticket_text;
};

// Copies both members out of the job, so the caller holds the AppState lock here and can stop the
// worker after releasing it.
StopOrder stop_order(const Job& job) { return StopOrder{job.run, job.ticket_text}; }

CommandReply sentence_or_null(std::optional<std::string> sentence) {
  return sentence ? reply_error(std::move(*sentence)) : reply_null();
}

bool is_download(const TicketView& t) { return t.direction == "download"; }

// A clash path names a file inside the transfer: relative, without "." or ".." parts.
// The held folder's walk makes only such paths; a hand-edited transfers.json may not.
bool inside_transfer(const std::string& path) {
  // Compares whole parts, not substrings: "docs/a..b.txt" passes, while "docs/../a.txt" splits
  // into "docs", ".." and "a.txt" and is refused. An empty path is refused too, since joining it
  // would name the folder itself.
  const fs::path p(path);
  if (path.empty() || p.is_absolute()) return false;
  return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".." || part == "."; });
}

void remove_all_of(std::vector<std::string>& list, std::span<const std::string> paths) {
  std::erase_if(list, [paths](const std::string& p) { return path_listed(paths, p); });
}

// Moves the held copies of a set download over the user's files. Answers the first
// failure's sentence; the held folder goes only when nothing is left in it that the
// user still lacks.
std::optional<std::string> replace_from_held(const fs::path& set_folder, std::span<const std::string> paths) {
  const fs::path held = set_folder / kHeldFolderName;
  std::optional<std::string> first;
  // A failed move does not end the loop, so the remaining files still get their turn; only the
  // first failure is kept for the answer.
  for (const std::string& path : paths) {
    // The check comes before the joins, because an absolute right-hand side of "/" would replace
    // the folder altogether and ".." would climb out of it.
    Status moved = inside_transfer(path)
                       ? file_move(held / path, set_folder / path)
                       : Status(Error::msg("the path leaves the transfer's folder"));
    if (!moved.ok() && !first) first = std::string(kCouldNotReplace) + path + ": " + moved.error().text();
  }
  if (!first) {
    // The held folder is removed by name, relative to an open handle of its parent. If it cannot
    // be opened or removed it stays behind, without turning the finished moves into a failure.
    Result<TreeRoot> dest = open_dir_handle(set_folder);
    if (dest.ok()) (void)remove_tree_at(dest.value().handle.get(), kHeldFolderName);
  }
  return first;
}

void drop_held_folder(const fs::path& set_folder) {
  Result<TreeRoot> dest = open_dir_handle(set_folder);
  if (dest.ok()) (void)remove_tree_at(dest.value().handle.get(), kHeldFolderName);
}

// The answer for a set download: the held copies moved in or dropped, the job done.
CommandReply settle_set_clashes(AppState& state, uint64_t id, const fs::path& set_folder,
                                const std::vector<std::string>& paths, bool replace) {
  std::optional<std::string> failure;
  if (replace) {
    failure = replace_from_held(set_folder, paths);
  } else {
    drop_held_folder(set_folder);
  }
  {
    const std::lock_guard lock(state.lock);
    // The job may have left the list during the disk work; then there is nothing to mark, and the
    // files stay as they were settled.
    if (Job* job = find_job(state, id)) {
      if (!replace) job->keep.insert(job->keep.end(), paths.begin(), paths.end());
      job->driven.state = JobState::Done;
      job->message = std::move(failure);
      job->finished_at = state.clock.unix_secs();
    }
  }
  save_jobs(state);
  publish_jobs(state);
  return reply_null();
}

}  // namespace

// Tries the ordinary start first and looks for a page only when that is refused. The job is then
// looked up afresh, so that one no longer listed gets its own sentence. A receive job is turned
// away before the pages are considered, and "again" wins over the fallback page.
std::optional<std::string> resume_or_reopen_job(AppState& state, Shell& shell, uint64_t id) {
  if (start_or_queue_job(state, id, false)) return std::nullopt;
  std::string page;
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return std::string(kJobGone);
    if (job->driven.receive) return std::string(kReopenReceivePage);
    if (job->again) {
      page = *job->again;
    } else if (job->fallback_page) {
      page = *job->fallback_page;
    } else {
      return std::string(kPasteNewLinkFor) + job->ticket.file_name + std::string(kPasteNewLinkEnd);
    }
    // Set under the lock and published before the browser opens, so the wait is already known when
    // the user reaches the page.
    job->waiting_for_link = true;
  }
  publish_jobs(state);
  const Status opened = shell.open_address(page);
  if (!opened.ok()) return std::string(kBrowserFailed) + opened.error().text();
  return std::nullopt;
}

CommandReply cmd_pause(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  StopOrder stop;
  {
    std::unique_lock lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return reply_null();
    // A queued job has no attempt whose settlement could pause it, so the state is changed, saved
    // and published right here.
    if (job->driven.state == JobState::Queued) {
      job->driven.state = JobState::Paused;
      job->message.reset();
      lock.unlock();
      save_jobs(state);
      publish_jobs(state);
      return reply_null();
    }
    // Neither queued nor running: a job already paused or finished has nothing to stop and stays
    // as it is.
    if (!job->run) return reply_null();
    stop = stop_order(*job);
  }
  // The settlement of the attempt pauses the job.
  stop_job_worker(std::move(stop.run), kStopPause, stop.ticket_text);
  return reply_null();
}

CommandReply cmd_cancel(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  std::optional<std::string> outcome_of;  // a queued job's ticket: "cancelled"
  std::optional<std::string> stop_of;     // a paused or failed job's ticket: the stop notice
  {
    std::unique_lock lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return reply_null();
    // Cleared ahead of the branches, so the job stops waiting for a link whether or not it has a
    // run.
    job->waiting_for_link = false;
    if (job->run) {
      StopOrder stop = stop_order(*job);
      lock.unlock();
      // The settlement of the attempt cancels the job.
      stop_job_worker(std::move(stop.run), kStopCancel, stop.ticket_text);
      return reply_null();
    }
    // Remembered before the state is overwritten, because it decides who is told: a queued job's
    // ticket is reported as cancelled, a paused or failed one's gets a stop notice, and other
    // states send neither.
    const JobState was = job->driven.state;
    if (was == JobState::Queued) outcome_of = job->ticket_text;
    if (was == JobState::Paused || was == JobState::Failed) stop_of = job->ticket_text;
    // A job that has already ended keeps its state and message. The save and publish below still
    // run, which also covers the cleared waiting flag.
    if (job_unfinished(was)) {
      job->driven.state = JobState::Cancelled;
      job->message.reset();
      clean_partial_files(*job);
    }
  }
  if (outcome_of) report_job_outcome(state, *outcome_of, "cancelled", 0);
  if (stop_of) {
    if (std::optional<Thread<void>> notice = ticket_post_stop(stop_of, kStopCancel)) release_thread(std::move(*notice));
  }
  save_jobs(state);
  publish_jobs(state);
  return reply_null();
}

// Unlike cmd_resume, a refusal here opens no page; the answer only tells the user to press Retry.
CommandReply cmd_start_now(CommandContext& ctx, const Args& args) {
  if (!start_or_queue_job(*ctx.state, args.u64(0), true)) return reply_error(std::string(kNeedsNewLink));
  return reply_null();
}

CommandReply cmd_resume(CommandContext& ctx, const Args& args) {
  return sentence_or_null(resume_or_reopen_job(*ctx.state, ctx.shell, args.u64(0)));
}

CommandReply cmd_use_automatic(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return reply_error(std::string(kJobGone));
    // Read and cleared in one step, so the retry at the end does not begin with the old block
    // still on the job. The word picks what is loosened: "settings" the general transport,
    // "server" the saved entry for the ticket's host.
    const std::string blocked_by = std::exchange(job->blocked_by, std::string());
    if (blocked_by == "settings") {
      state.settings.transport = Transport::Auto;
    } else if (blocked_by == "server") {
      std::vector<ServerSettings>& servers = state.settings.servers;
      const std::string& host = job->ticket.host;
      const auto entry = std::find_if(servers.begin(), servers.end(),
                                      [&host](const ServerSettings& s) { return equals_ascii_nocase(s.host, host); });
      // Without a saved entry for the host no transport changes, yet the job is still retried.
      if (entry != servers.end()) entry->transport = Transport::Auto;
    } else {
      return reply_error(std::string(kNothingHoldsBack));
    }
    save_settings(state.config_dir, state.settings);
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
  // Has to follow the locked block, since it takes the same lock itself.
  return sentence_or_null(resume_or_reopen_job(state, ctx.shell, id));
}

CommandReply cmd_change_lanes(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  StopOrder stop;
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return reply_null();
    // Capped as a 64-bit number before narrowing: 40 becomes 16, and so does 257, which would turn
    // into 1 if narrowed first. Zero passes through.
    job->lanes = static_cast<uint8_t>(std::min<uint64_t>(args.u64(1), kMaxJobLanes));
    if (job->driven.state == JobState::Running && job->run) {
      // Both flags are set before the stop goes out, so the settlement can tell this restart from
      // a user's pause, which sends the same kStopPause.
      job->driven.lanes_pending = true;
      job->restart_pending = true;
      stop = stop_order(*job);
    }
  }
  save_jobs(state);
  if (stop.run) {
    // The settlement starts the next attempt with the new count.
    stop_job_worker(std::move(stop.run), kStopPause, stop.ticket_text);
  } else {
    publish_jobs(state);
  }
  return reply_null();
}

CommandReply cmd_resolve_clashes(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  const bool replace = args.flag(1);
  enum class Next : uint8_t { Publish, AskAboutClashes, Start } next = Next::Publish;
  {
    std::unique_lock lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return reply_error(std::string(kJobGone));
    const TicketView& ticket = job->ticket;
    // Keeping the server's copy when the upload is not a folder leaves nothing to send, so the job
    // ends here as cancelled and its ticket, if any, is reported as "kept".
    if (!replace && !ticket.folder && !is_download(ticket)) {
      job->clashes.clear();
      job->driven.state = JobState::Cancelled;
      job->message = std::string(kKeptOnServer);
      job->finished_at = state.clock.unix_secs();
      const std::optional<std::string> ticket_text = job->ticket_text;
      lock.unlock();
      if (ticket_text) report_job_outcome(state, *ticket_text, "kept", 0);
      save_jobs(state);
      publish_jobs(state);
      return reply_null();
    }
    std::vector<std::string> paths;
    paths.reserve(job->clashes.size());
    // The paths are moved out, not copied, so the clash entries are of no use afterwards and the
    // list is cleared at once.
    for (FileClash& c : job->clashes) paths.push_back(std::move(c.path));
    job->clashes.clear();
    if (ticket.set && is_download(ticket)) {
      const fs::path set_folder = job->local / ticket.file_name;
      lock.unlock();
      // The moves touch the disk: done without the lock, the job found again after.
      return settle_set_clashes(state, id, set_folder, paths, replace);
    }
    // A new answer overrides an earlier one: if "a.txt" stands in keep and the user now chooses
    // replace, it leaves keep and enters replace, so the two lists do not contradict each other.
    std::vector<std::string>& drop_from = replace ? job->keep : job->replace;
    std::vector<std::string>& add_to = replace ? job->replace : job->keep;
    remove_all_of(drop_from, paths);
    add_to.insert(add_to.end(), paths.begin(), paths.end());
    if (!job->later.empty() && !job->first_done) {
      next = Next::Publish;  // the running upload reads the answer
    } else if (job->driven.state == JobState::Running) {
      next = Next::AskAboutClashes;
    } else {
      next = Next::Start;
    }
  }
  // Saved before the next step is taken, so the answer is kept even when the start below is
  // refused and the user has to open the link again.
  save_jobs(state);
  switch (next) {
    case Next::Publish:
      publish_jobs(state);
      break;
    case Next::AskAboutClashes:
      ask_about_clashes(state, id);
      break;
    case Next::Start:
      if (!start_or_queue_job(state, id, false)) {
        publish_jobs(state);
        return reply_error(std::string(kOpenLinkAgain));
      }
      break;
  }
  return reply_null();
}

CommandReply cmd_show_in_folder(CommandContext& ctx, const Args& args) {
  // Works on a copy, so the shell is called without the lock.
  const std::optional<Job> job = copy_job(*ctx.state, args.u64(0));
  if (!job) return reply_error(std::string(kJobGone));
  const bool download = is_download(job->ticket);
  Status opened;
  // Only a finished single item can be selected in its folder. For a download, local is the folder
  // it went into, so the file name is added; for an upload, local is the file itself.
  if (job->driven.state == JobState::Done && !job->ticket.folder) {
    const fs::path file = download ? job->local / job->ticket.file_name : job->local;
    opened = ctx.shell.reveal_file(fs::path(path_text(file)));
  } else {
    // An unfinished upload of one file opens the folder around it; for downloads and folder
    // transfers local is already the folder to show.
    const fs::path folder = download || job->ticket.folder ? job->local : job->local.parent_path();
    opened = ctx.shell.open_folder(fs::path(path_text(folder)));
  }
  if (!opened.ok()) return reply_error(std::string(kFolderOpenFailed) + opened.error().text());
  return reply_null();
}

CommandReply cmd_remove_jobs(CommandContext& ctx, const Args& args) {
  return reply_number(remove_listed_jobs(*ctx.state, args.u64_list(0)));
}

CommandReply cmd_remove(CommandContext& ctx, const Args& args) {
  // Wraps the one id as a list of length one, so both removal commands share the same path; the
  // span points at the local variable and is valid only during this call.
  const uint64_t id = args.u64(0);
  (void)remove_listed_jobs(*ctx.state, std::span<const uint64_t>(&id, 1));
  return reply_null();
}

void install_job_commands(CommandContext& ctx) {
  const std::pair<const char*, CommandBody> bodies[] = {
      {"pause", cmd_pause},
      {"cancel", cmd_cancel},
      {"start_now", cmd_start_now},
      {"resume", cmd_resume},
      {"use_automatic", cmd_use_automatic},
      {"change_lanes", cmd_change_lanes},
      {"resolve_clashes", cmd_resolve_clashes},
      {"show_in_folder", cmd_show_in_folder},
      {"remove_jobs", cmd_remove_jobs},
      {"remove", cmd_remove},
  };
  // An entry already present under one of these names is replaced, so installing twice leaves the
  // same table.
  for (const auto& [name, body] : bodies) ctx.later.insert_or_assign(name, body);
}

}  // namespace tarlume
