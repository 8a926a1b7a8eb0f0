/*
 * Decides when a job runs and writes its state changes into AppState and the saved list.
 * start_or_queue_job marks a job running or queued, publish_jobs fills free slots from the queue
 * before it calls the publisher, and spawn_job turns a marked job into a JobStart on a runner
 * thread. The endings here also go through publish_jobs, so a job that ends hands its slot to the
 * next in line. Functions that take the state's lock are called with it released, while find_job,
 * must_queue, running_jobs and mark_job_running leave locking to their caller.
 */
#include "desktop/jobs/job_scheduler.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/dir_handle.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_settle.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/jobs/worker_driver.h"

namespace tarlume {
namespace {

constexpr uint64_t kBitsPerMegabit = 1'000'000;

// A job to start once the lock is released.
struct Selected {
  // Made under the lock together with the Running mark, so a second selection cannot pick the same
  // job.
  std::shared_ptr<RunHandle> run;
  uint64_t id = 0;
  bool continuing = false;
};

// The enum's value is the index into its name table, so both have to keep the same order.
std::string transport_word(Transport t) { return std::string(json_enum_names(t)[static_cast<size_t>(t)]); }

// Lets go of the job's run as a run that ended: the phase with it.
void end_run(Job& job) {
  // Only the job's own reference goes; the runner still holds the handle. From here on
  // refresh_job_phase answers false for the job until it is started again.
  job.run.reset();
  job.driven.phase.clear();
}

void publish(AppState& state) {
  if (state.publisher) state.publisher(state);
}

// The lanes and transport of one run, and where they came from. Under the lock.
struct RunChoice {
  uint8_t lanes = 0;
  std::string lanes_from;
  std::optional<Transport> transport;
  std::string transport_from;
};

RunChoice choose_lanes_and_transport(const Job& job, const Settings& settings) {
  const auto entry = std::find_if(settings.servers.begin(), settings.servers.end(), [&](const ServerSettings& s) {
    return equals_ascii_nocase(s.host, job.ticket.host);
  });
  const ServerSettings* server = entry == settings.servers.end() ? nullptr : &*entry;
  RunChoice c;
  // The first nonzero value wins. With 0 on the job, 4 on the server's entry and 8 in the
  // settings, the run gets 4 from "server"; with 0 everywhere, lanes stays 0 and the source is
  // "auto".
  if (job.lanes != 0) {
    c.lanes = job.lanes;
    c.lanes_from = "card";
  } else if (server && server->lanes != 0) {
    c.lanes = server->lanes;
    c.lanes_from = "server";
  } else if (settings.lanes != 0) {
    c.lanes = settings.lanes;
    c.lanes_from = "settings";
  } else {
    c.lanes_from = "auto";
  }
  // An automatic entry's transport only records what carried its transfer.
  if (server && !server->auto_update && server->transport != Transport::Auto) {
    c.transport = server->transport;
    c.transport_from = "server";
  } else if (settings.transport != Transport::Auto) {
    c.transport = settings.transport;
    c.transport_from = "settings";
  }
  return c;
}

// The held folder of the destination goes with everything in it; a failure leaves it.
void remove_held_folder(const Job& job) {
  Result<TreeRoot> dest = open_dir_handle(job.local / job.ticket.file_name);
  if (dest.ok()) (void)remove_tree_at(dest.value().handle.get(), kHeldFolderName);
}

Result<Thread<void>> spawn_runner(AppState& state, std::function<void()> body) {
  if (state.hooks.spawn_runner) return state.hooks.spawn_runner(std::move(body));
  return spawn_thread("tarlume-job", std::move(body));
}

// The outcome notice, through the hook when a test set one.
void post_outcome(const AppState& state, const std::string& ticket_text, std::string_view word, uint64_t bytes) {
  if (state.hooks.post_outcome) {
    state.hooks.post_outcome(ticket_text, word, bytes);
  } else {
    ticket_post_outcome(ticket_text, word, bytes);
  }
}

}  // namespace

size_t running_jobs(const AppState& state) {
  return static_cast<size_t>(std::count_if(state.jobs.begin(), state.jobs.end(),
                                           [](const Job& j) { return j.driven.state == JobState::Running; }));
}

bool must_queue(const AppState& state, bool force) {
  // With a limit of 2 and two jobs running, a third has to wait unless it is forced or the start
  // mode is Now.
  if (force || state.settings.start_mode == StartMode::Now) return false;
  return running_jobs(state) >= parallel_limit(state.settings);
}

// The limit is widened before the multiplication: 5,000 megabits make 5,000,000,000, which does
// not fit in 32 bits.
uint64_t max_rate_bps(const Settings& settings) { return uint64_t{settings.speed_limit_mbps} * kBitsPerMegabit; }

// The pointer is good only while the caller holds the lock; once it is released,
// remove_listed_jobs on another thread may erase the job.
Job* find_job(AppState& state, uint64_t id) {
  const auto it = std::find_if(state.jobs.begin(), state.jobs.end(), [id](const Job& j) { return j.id == id; });
  return it == state.jobs.end() ? nullptr : &*it;
}

void publish_jobs(AppState& state) {
  // Without an owner no job is started, because a runner needs a shared pointer to the state; the
  // publisher is still called.
  if (const std::shared_ptr<AppState> owner = state.self_ref.lock()) {
    std::vector<Selected> selected;
    uint64_t rate = 0;
    {
      const std::lock_guard lock(state.lock);
      std::vector<Job*> candidates;
      for (Job& job : state.jobs) {
        if (job.driven.state == JobState::Queued && job.ticket_text) candidates.push_back(&job);
      }
      size_t take = candidates.size();
      if (state.settings.start_mode != StartMode::Now) {
        // (startedAt, id) never repeats, so the stable sort's order is the only one.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Job* a, const Job* b) {
          return a->started_at != b->started_at ? a->started_at < b->started_at : a->id < b->id;
        });
        const size_t limit = parallel_limit(state.settings);
        const size_t running = running_jobs(state);
        // With a limit of 3, one job running and five waiting, min(2, 5) takes 2. The comparison
        // comes first because forced starts can push the running count past the limit, and the
        // unsigned subtraction would then wrap to a huge number.
        take = running >= limit ? 0 : std::min(limit - running, candidates.size());
      }
      selected.reserve(take);
      for (size_t i = 0; i < take; ++i) {
        Job& job = *candidates[i];
        const bool continuing = std::exchange(job.continuing, false);
        selected.push_back(Selected{mark_job_running(job), job.id, continuing});
      }
      if (!selected.empty()) save_transfers(state.config_dir, state.jobs);
      rate = max_rate_bps(state.settings);
    }
    // spawn_job takes the lock and calls publish_jobs again, so this loop runs with the lock
    // released. The recursion ends because the selected jobs are already Running and no longer
    // candidates.
    for (Selected& s : selected) spawn_job(state, s.id, std::move(s.run), rate, s.continuing);
  }
  publish(state);
}

bool start_or_queue_job(AppState& state, uint64_t id, bool force) {
  std::unique_lock lock(state.lock);
  const bool queue = must_queue(state, force);
  Job* job = find_job(state, id);
  if (!job || !job->ticket_text || job->needs_new_link) return false;
  const JobState was = job->driven.state;
  if (was == JobState::Running || was == JobState::Done || was == JobState::Cancelled) return false;
  // A paused or failed job goes on from what arrived, whenever it starts.
  const bool continuing = was == JobState::Queued ? job->continuing : true;
  if (queue) {
    job->driven.state = JobState::Queued;
    // Kept for the later start: a paused job stores true here, and publish_jobs or a forced start
    // reads it back while the job is Queued.
    job->continuing = continuing;
    job->message.reset();
    job->details.reset();
    lock.unlock();
    save_jobs(state);
    // If a slot came free since must_queue was asked, this call can start the job at once.
    publish_jobs(state);
    return true;
  }
  job->continuing = false;
  std::shared_ptr<RunHandle> run = mark_job_running(*job);
  const uint64_t rate = max_rate_bps(state.settings);
  // save_jobs and spawn_job take the lock themselves. The job is already marked Running, so
  // publish_jobs on another thread cannot start it a second time in between.
  lock.unlock();
  save_jobs(state);
  spawn_job(state, id, std::move(run), rate, continuing);
  return true;
}

std::shared_ptr<RunHandle> mark_job_running(Job& job) {
  job.driven.state = JobState::Running;
  job.finished_at.reset();
  job.message.reset();
  job.details.reset();
  job.blocked_by.clear();
  // Each run gets a new handle, so a stop asked of an earlier run does not reach this one.
  job.run = std::make_shared<RunHandle>();
  return job.run;
}

void spawn_job(AppState& state, uint64_t id, std::shared_ptr<RunHandle> run, uint64_t max_rate_bps,
               bool continuing) {
  std::optional<Job> copy = copy_job(state, id);
  if (!copy || !copy->ticket_text) return;
  // The page sees the job running before its thread starts.
  publish_jobs(state);

  JobStart start;
  start.id = id;
  start.ticket_text = *copy->ticket_text;
  start.max_rate_bps = max_rate_bps;
  start.continuing = continuing;
  const TicketView& ticket = copy->ticket;
  const bool download = ticket.direction == "download";
  // A job with `receive` set gets neither the upload step nor the single-send check.
  start.upload = ticket.folder && !copy->driven.receive;
  start.single_send_check = !ticket.folder && !download && !copy->driven.receive;
  {
    const std::lock_guard lock(state.lock);
    start.hold = ticket.set && download && state.settings.if_exists != IfExists::Replace;
    RunChoice choice = choose_lanes_and_transport(*copy, state.settings);
    start.lanes = choice.lanes;
    start.transport = transport_word(choice.transport.value_or(Transport::Auto));
    if (Job* job = find_job(state, id)) {
      job->lanes_from = std::move(choice.lanes_from);
      job->transport_from = std::move(choice.transport_from);
      job->transport = choice.transport;
    }
  }
  // Files left by an earlier attempt would otherwise be sorted by sort_held_files as if this run
  // had brought them.
  if (start.hold) remove_held_folder(*copy);

  start.state = state.self_ref.lock();
  const std::shared_ptr<RunHandle> held = run;  // kept for a settlement if no thread starts
  start.run = std::move(run);
  start.job = std::move(*copy);
  Result<Thread<void>> runner = Error::msg("the application state has no owner");
  if (start.state) {
    // The closure owns the JobStart, and its shared pointer keeps the state alive as long as the
    // runner needs it.
    runner = spawn_runner(state, [start = std::move(start)]() mutable {
      if (start.state->hooks.run_job) {
        start.state->hooks.run_job(start);
      } else {
        job_thread(start);
      }
    });
  }
  if (!runner.ok()) {
    // Nothing would ever settle this run: it ends as an attempt whose worker never started.
    settle_job_attempt(state, id, *held, kNoStop, failure_outcome(worker_start_failure(runner.error())), "");
    return;
  }
  release_thread(std::move(runner).value());
}

// The copy shares the run handle with the listed job, but its other fields are a snapshot: changes
// to it do not reach the list.
std::optional<Job> copy_job(AppState& state, uint64_t id) {
  const std::lock_guard lock(state.lock);
  const Job* job = find_job(state, id);
  if (!job) return std::nullopt;
  return *job;
}

size_t remove_listed_jobs(AppState& state, std::span<const uint64_t> ids) {
  size_t removed = 0;
  {
    const std::lock_guard lock(state.lock);
    // Running and queued jobs stay even when listed, so the count can be smaller than the number
    // of ids. Of the ids 1, 2 and 3 with job 2 running, two are removed.
    removed = std::erase_if(state.jobs, [ids](const Job& job) {
      const bool active = job.driven.state == JobState::Running || job.driven.state == JobState::Queued;
      return !active && std::find(ids.begin(), ids.end(), job.id) != ids.end();
    });
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
  return removed;
}

void save_jobs(AppState& state) {
  const std::lock_guard lock(state.lock);
  save_transfers(state.config_dir, state.jobs);
}

void fail_job(AppState& state, uint64_t id, std::string message, std::optional<std::string> details) {
  {
    const std::lock_guard lock(state.lock);
    // A job no longer in the list is passed over, and the list is still saved and published.
    if (Job* job = find_job(state, id)) {
      end_run(*job);
      job->driven.state = JobState::Failed;
      job->message = std::move(message);
      job->details = std::move(details);
      job->finished_at = state.clock.unix_secs();
    }
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
}

void set_job_phase(AppState& state, uint64_t id, std::string text) {
  {
    const std::lock_guard lock(state.lock);
    if (Job* job = find_job(state, id)) job->driven.phase = std::move(text);
  }
  publish_jobs(state);
}

// False means the job is gone, its run has ended or a stop was asked for. An empty text only asks
// that question and writes nothing, and an unchanged text answers true without publishing.
bool refresh_job_phase(AppState& state, uint64_t id, std::string_view text) {
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job || !job->run || job->run->stop_reason() != kNoStop) return false;
    if (text.empty() || text == job->driven.phase) return true;
    job->driven.phase = text;
  }
  publish_jobs(state);
  return true;
}

void pause_job_waiting(AppState& state, uint64_t id, const std::string& ticket_text, std::vector<FileClash> clashes,
                       std::vector<std::string> same, std::optional<std::string> message) {
  {
    const std::lock_guard lock(state.lock);
    if (Job* job = find_job(state, id)) {
      end_run(*job);
      job->driven.state = JobState::Paused;
      job->clashes = std::move(clashes);
      job->same = std::move(same);
      job->message = std::move(message);
    }
    save_transfers(state.config_dir, state.jobs);
  }
  // Posted with the lock released, and also when the job has left the list, since the ticket text
  // comes from the caller.
  post_outcome(state, ticket_text, "waiting", 0);
  publish_jobs(state);
}

void finish_job_skipped(AppState& state, uint64_t id) {
  std::optional<std::string> ticket_text;
  uint64_t size = 0;
  {
    const std::lock_guard lock(state.lock);
    if (Job* job = find_job(state, id)) {
      // Copied under the lock for the notice below. It stays empty when the job is gone, and then
      // no notice is posted.
      ticket_text = job->ticket_text;
      size = job->ticket.size;
      end_run(*job);
      job->verified = true;
      job->driven.state = JobState::Done;
      // Nothing was sent, yet the whole size counts as done: a skipped file of 500 bytes ends with
      // 500 of 500.
      job->driven.done = size;
      job->message.reset();
      job->details.reset();
      job->finished_at = state.clock.unix_secs();
      job->same = {job->ticket.file_name};
    }
    save_transfers(state.config_dir, state.jobs);
  }
  if (ticket_text) post_outcome(state, *ticket_text, "skipped", size);
  publish_jobs(state);
}

}  // namespace tarlume
